/*
 * Loads the selected sheets of Excel workbooks into tables, and serves the sheet navigation, row
 * previews and formulas of the same files. create_single_view applies the view's settings,
 * read_options turns them into reader settings, load_plan pairs sheets with table names, and each
 * pair is streamed into register_df; a cell that does not fit its column sends the whole workbook
 * through a second, lenient pass. get_preview_nav builds the items from which get_raw_preview and
 * extract_formulas take their file and sheet. Each operation opens the workbook anew inside
 * reading(), so calls share no open reader.
 */
#include "sqlengines/excel.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/common.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sqlengines/workbook_refusals.hpp"
#include "util/known_error.hpp"
#include "util/text_forms.hpp"
#include "xml/issue.hpp"

namespace vexa::sqlengines {

namespace {

using Json = nlohmann::ordered_json;

models::UserOption excel_option(std::string name, std::string display_name,
                                std::optional<std::string> doc, models::OptionValueType type,
                                std::optional<models::OptionDefault> default_value) {
    models::UserOption option;
    option.name = std::move(name);
    option.display_name = std::move(display_name);
    option.doc = std::move(doc);
    option.value_type = type;
    option.default_value = std::move(default_value);
    return option;
}

// The option is built on the first call and kept for the life of the program, so the returned
// reference stays valid; the two option functions that follow work the same way. The default is
// the text "0", which load_plan converts to the number 0 and takes as every sheet.
const models::UserOption& sheet_id_option() {
    static const models::UserOption option = excel_option(
        "sheet_id", "Номера листов",
        "Можно указать несколько листов через запятую, например '1,2,3'. '0' для загрузки всех "
        "листов",
        models::OptionValueType::str_, std::string("0"));
    return option;
}

// excel_b.cpp defines a function of the same name directly in vexa::sqlengines. The unnamed
// namespace keeps this one apart; if the other's declaration were visible here, the unqualified
// call in excel_options would be ambiguous.
const models::UserOption& sheet_name_option() {
    static const models::UserOption option = excel_option(
        "sheet_name", "Имя листа", std::nullopt, models::OptionValueType::str_, std::nullopt);
    return option;
}

const models::UserOption& infer_schema_length_option() {
    static const models::UserOption option =
        excel_option("infer_schema_length", "Максимальное количество строк для определения типа",
                     std::nullopt, models::OptionValueType::int_, std::int64_t{100});
    return option;
}

std::vector<models::UserOption> excel_options() {
    std::vector<models::UserOption> options = duckdb_file_options();
    options.push_back(sheet_id_option());
    options.push_back(sheet_name_option());
    options.push_back(models::header_row_option());
    options.push_back(infer_schema_length_option());
    options.push_back(models::load_schema_option());
    return options;
}

// The reader's refusals of a file's content as the answer the caller reads: status 400, a
// damaged XML part among them.
template <class F>
auto reading(F&& body) {
    // refusing_unreadable_workbooks runs the body, and only an XMLSyntaxError that passes through
    // it arrives at the handler here. The result is returned by value, but a body must not return
    // a view or pointer into a workbook that it opened itself.
    try {
        return refusing_unreadable_workbooks(std::forward<F>(body));
    } catch (const xml::XMLSyntaxError& error) {
        info_log(std::string(error.what()));
        throw util::HttpError(400, std::string("The workbook's XML is damaged: ") + error.what());
    }
}

// try_convert_to_int answers with a number or with text. The text case means that the input is no
// whole number, and it is raised in the wording of Python's int().
std::int64_t to_int(std::string_view text) {
    const auto converted = core::try_convert_to_int(text);
    if (const auto* value = std::get_if<std::int64_t>(&converted)) return *value;
    throw util::ValueError("invalid literal for int() with base 10: " + util::py_repr(text));
}

// The pieces are views into the text, which must outlive them. Empty pieces are kept: "1,,3" gives
// "1", "" and "3", and an empty text gives one empty piece.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        out.push_back(
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// A field that is absent and one that is not a string end in the same KeyError, so the conversion
// at the end only ever sees text.
std::string nav_text(const core::NavItem& item, std::string_view key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->second.is_string()) {
        throw util::KeyError(util::py_repr(key));
    }
    return found->second.get<std::string>();
}

[[noreturn]] void invalid_schema() { throw util::KnownError("Invalid load schema"); }

// The sheets one workbook loads and the table each goes to.
std::vector<std::pair<std::string, std::string>> load_plan(const workbook::Workbook& book,
                                                           const util::JsonObject& options,
                                                           std::string_view view_name) {
    // A non-empty sheet_name decides alone and is compared whole, so a comma is part of the name.
    // Without it, a missing or empty sheet_id takes the first sheet, a list takes its ids in the
    // order given, a lone 0 takes every sheet, and another number takes one.
    std::vector<std::string> sheets;
    const auto& entries = book.sheets();
    // An id is the workbook's own sheet number and not a position in the list. An unknown id stops
    // the load here, whereas the navigation passes over it.
    auto by_id = [&](std::int64_t id) {
        const workbook::SheetEntry* entry = book.find_sheet_id(id);
        if (entry == nullptr) {
            throw workbook::FormatError("The workbook has no sheet numbered " + std::to_string(id));
        }
        sheets.push_back(entry->name);
    };
    const std::optional<std::string> name = core::option_text(options, "sheet_name");
    const std::optional<std::string> ids = core::option_text(options, "sheet_id");
    if (name && !name->empty()) {
        if (book.find_sheet(*name) == nullptr) {
            throw workbook::FormatError("Worksheet named " + util::py_repr(*name) + " not found");
        }
        sheets.push_back(*name);
    } else if (!ids || ids->empty()) {
        if (entries.empty()) throw workbook::FormatError("The workbook has no sheets");
        sheets.push_back(entries.front().name);
    } else if (ids->find(',') != std::string::npos) {
        // All pieces are converted before the first lookup, so "1,x" fails as a malformed number
        // whether or not sheet 1 exists. A 0 inside a list is looked up like the other ids and
        // does not stand for every sheet.
        std::vector<std::int64_t> numbers;
        for (const std::string_view piece : split_commas(*ids)) numbers.push_back(to_int(piece));
        for (const std::int64_t id : numbers) by_id(id);
    } else if (const std::int64_t id = to_int(*ids); id == 0) {
        for (const workbook::SheetEntry& entry : entries) sheets.push_back(entry.name);
    } else {
        by_id(id);
    }
    std::vector<std::pair<std::string, std::string>> plan;
    for (const std::string& sheet : sheets) {
        // With the view "sales", one selected sheet gives the table "sales", while the sheets Jan
        // and Feb give "sales_Jan" and "sales_Feb". The number of sheets selected decides, so "0"
        // on a workbook with a single sheet also gives the plain name.
        plan.emplace_back(
            sheets.size() > 1 ? std::string(view_name) + "_" + sheet : std::string(view_name),
            sheet);
    }
    return plan;
}

// The debug line on one formula element that the extraction met.
std::string formula_line(const workbook::FormulaEvent& event) {
    const std::string formula = event.formula.value_or("None");
    switch (event.kind) {
        case workbook::FormulaEvent::Kind::define_shared:
            return "define shared formula " + formula + " id=" + event.where;
        case workbook::FormulaEvent::Kind::refer_shared:
            return "referenced shared formula " + formula + " id=" + event.where;
        case workbook::FormulaEvent::Kind::at_cell:
            return "got formula " + formula + " at " + event.where;
        case workbook::FormulaEvent::Kind::no_cell:
            // Leads to the return after the switch, which also covers a value outside the listed
            // kinds.
            break;
    }
    return "got formula " + formula + " but no cell";
}

}  // namespace

EngineConnectionExcelFast::EngineConnectionExcelFast(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : EngineConnectionDuckDBFile(std::move(engine), std::move(params), std::move(auth_item)) {
    // file_options() is inherited, so the pattern can be set only once the base has been
    // constructed.
    file_options().set_exclusion_pattern("~$");
}

std::vector<std::string> EngineConnectionExcelFast::get_file_sheets(const std::string& full_path) {
    return reading([&] {
        const workbook::Workbook book(full_path);
        debug_log("got reader");
        std::vector<std::string> names;
        // The names are copied because the workbook, and its sheet entries with it, ends with this
        // lambda.
        for (const workbook::SheetEntry& entry : book.sheets()) names.push_back(entry.name);
        return names;
    });
}

// Opens the file again by its path. create_single_view calls this between its two passes, so an
// exception from here ends the load before the lenient pass starts.
void EngineConnectionExcelFast::debug_file_metadata(const std::string& file_path) {
    reading([&] {
        workbook::Workbook book(file_path);
        debug_log(book.workbook_part_bytes());
    });
}

// A usable sheet_id returns at once, so sheet_name counts only when the id is missing, "" or "0".
// At most one of the two fields is ever filled, and get_preview_nav relies on that: once the
// selection is not empty and sheet_id is unset, it dereferences sheet_name without a test. For
// example "3" gives the number 3, and "1,3" the list 1 and 3.
SheetSelection EngineConnectionExcelFast::get_sheet_option() const {
    SheetSelection selection;
    const std::optional<std::string> ids = option_text("sheet_id");
    if (ids && !ids->empty() && *ids != "0") {
        if (ids->find(',') != std::string::npos) {
            std::vector<std::int64_t> numbers;
            for (const std::string_view piece : split_commas(*ids))
                numbers.push_back(to_int(piece));
            selection.sheet_id = std::move(numbers);
        } else {
            selection.sheet_id = to_int(*ids);
        }
        return selection;
    }
    const std::optional<std::string> name = option_text("sheet_name");
    if (name && !name->empty()) {
        if (name->find(',') != std::string::npos) {
            std::vector<std::string> names;
            // The pieces are views into a local string, so they are copied into strings that can
            // leave with the selection.
            for (const std::string_view piece : split_commas(*name)) names.emplace_back(piece);
            selection.sheet_name = std::move(names);
        } else {
            selection.sheet_name = *name;
        }
    }
    return selection;
}

std::vector<core::NavItem> EngineConnectionExcelFast::get_preview_nav() {
    const core::FilePaths files = file_options().get_file_paths_relative();
    const SheetSelection selection = get_sheet_option();
    std::vector<core::NavItem> result;
    for (const auto& [table, relative] : files) {
        const std::string full = file_options().convert_path_to_full(relative);
        reading([&] {
            const workbook::Workbook book(full);
            debug_log("got reader");
            auto add = [&](const std::string& sheet) {
                result.push_back(
                    core::NavItem{{"table", table}, {"sheet", sheet}, {"file", relative}});
            };
            // A workbook that lacks the id, or the name in add_name, adds no item and raises
            // nothing, so one selection can be applied to files with different sheets.
            auto add_id = [&](std::int64_t id) {
                if (const workbook::SheetEntry* entry = book.find_sheet_id(id)) add(entry->name);
            };
            auto add_name = [&](const std::string& name) {
                if (book.find_sheet(name) != nullptr) add(name);
            };
            if (selection.empty()) {
                for (const workbook::SheetEntry& entry : book.sheets()) add(entry.name);
            } else if (selection.sheet_id) {
                if (const auto* list =
                        std::get_if<std::vector<std::int64_t>>(&*selection.sheet_id)) {
                    for (const std::int64_t id : *list) add_id(id);
                } else {
                    add_id(std::get<std::int64_t>(*selection.sheet_id));
                }
            } else if (const auto* list =
                           std::get_if<std::vector<std::string>>(&*selection.sheet_name)) {
                for (const std::string& name : *list) add_name(name);
            } else {
                add_name(std::get<std::string>(*selection.sheet_name));
            }
            debug_log("reader closed");
        });
    }
    if (result.size() > 1) {
        // Counting is finished before the first rename, so every item is judged by its original
        // table name. With the items sales/Jan, sales/Feb and costs/Q1 the counts are 2 and 1, and
        // the tables become "sales_Jan", "sales_Feb" and "costs".
        std::map<std::string, std::size_t> counts;
        for (const core::NavItem& item : result) ++counts[nav_text(item, "table")];
        for (core::NavItem& item : result) {
            const std::string table = nav_text(item, "table");
            if (counts[table] > 1)
                item.insert_or_assign("table", table + "_" + nav_text(item, "sheet"));
        }
    }
    return result;
}

core::Rows EngineConnectionExcelFast::get_raw_preview(const core::NavItem& nav_item,
                                                      std::int64_t size) {
    // Both fields are read before the workbook is opened, so an item that lacks one fails with a
    // KeyError first.
    const std::string full = file_options().convert_path_to_full(nav_text(nav_item, "file"));
    const std::string sheet = nav_text(nav_item, "sheet");
    return reading([&] {
        workbook::Workbook book(full);
        debug_log("got reader");
        workbook::SheetReader reader = book.read_sheet(sheet);
        debug_log("got sheet");
        // The rows from the first that holds a cell, from the first used column of those read,
        // as the load has its frame (excel_load.hpp).
        core::Rows rows;
        std::size_t width = 0;
        // Starts at the column limit so that the first non-empty cell lowers it through std::min.
        std::size_t origin = workbook::k_max_columns;
        workbook::Row row;
        // The size is tested before the reader advances, so no row is read beyond the last one
        // wanted, and a size of 0 or less reads none.
        while (static_cast<std::int64_t>(rows.size()) < size && reader.next(row)) {
            // Rows without cells are dropped only ahead of the first kept row. Later ones stay as
            // entries and count towards the size, which preserves the distances between rows that
            // header_row counts.
            if (rows.empty() && row.cells.empty()) continue;
            std::vector<data::Value> values;
            values.reserve(row.cells.size());
            for (const workbook::Cell& cell : row.cells) {
                // values.size() is at this point the index of the cell about to be added, and so
                // its column in the row.
                if (!cell.empty()) origin = std::min(origin, values.size());
                values.push_back(workbook::to_value(cell, book.date_system()));
            }
            width = std::max(width, values.size());
            rows.push_back(std::move(values));
        }
        // Empty rows at the end of the part are no rows of the sheet.
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        if (rows.empty()) origin = 0;
        // Rows are first padded to the common width and then cut on the left, so all end up
        // equally long. If the first non-empty cell of one row has index 1 and that of a longer
        // row, with three cells, has index 2, the origin is 1 and the width 3, which leaves two
        // values per row.
        for (auto& values : rows) {
            values.resize(width);
            values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(origin));
        }
        debug_log("reader closed");
        return rows;
    });
}

SheetReadOptions EngineConnectionExcelFast::read_options(bool lenient) const {
    const util::JsonObject& source = custom_options();
    SheetReadOptions options;
    options.lenient = lenient;
    std::optional<std::int64_t> header_row;
    // A header_row that is missing, null or "" counts as not set. Other values must be JSON
    // integers, so 1.5 and the text "2" are both refused.
    if (const auto header = source.find("header_row");
        header != source.end() && !header->second.is_null() && header->second != "") {
        if (!header->second.is_number_integer())
            throw util::KnownError("Option header_row must be an integer");
        header_row = header->second.get<std::int64_t>();
        if (*header_row < 0) throw util::KnownError("Option header_row must not be negative");
    }
    if (const auto schema = source.find("schema"); schema != source.end()) {
        std::vector<SheetColumnChoice> columns;
        if (!schema->second.is_null()) {
            if (!schema->second.is_array()) invalid_schema();
            for (const auto& column : schema->second) {
                // The order of the tests matters: presence and type are settled before a value is
                // read, and the range comes last. Valid indexes run from 0 to k_max_columns - 1.
                if (!column.is_object() || !column.contains("name") ||
                    !column["name"].is_string() || !column.contains("index") ||
                    !column["index"].is_number_integer() ||
                    column["index"].get<std::int64_t>() < 0 ||
                    column["index"].get<std::int64_t>() >= workbook::k_max_columns)
                    invalid_schema();
                SheetColumnChoice choice;
                choice.name = column["name"].get<std::string>();
                choice.index = column["index"].get<std::int64_t>();
                // The dtype is optional. Anything but text leaves the field at its default and
                // does not make the schema invalid.
                if (column.contains("dtype") && column["dtype"].is_string())
                    choice.dtype = column["dtype"].get<std::string>();
                columns.push_back(std::move(choice));
            }
        }
        // When the schema key is present, even as null, column names do not come from the sheet,
        // so the header row is skipped together with the rows above it: header_row 2 skips 3 rows.
        // Without the key, header_row 2 skips 2 rows and the header is the next row read.
        options.has_header = false;
        if (header_row) options.skip_rows = *header_row + 1;
        // An empty schema takes every column, under generated names.
        if (!columns.empty()) options.columns = std::move(columns);
    } else if (header_row) {
        options.skip_rows = *header_row;
    }
    if (const auto infer = source.find("infer_schema_length");
        infer != source.end() && infer->second.is_number_integer()) {
        options.infer_rows = infer->second.get<std::int64_t>();
    } else {
        // Set explicitly so that a missing, null or non-integer option passes on no row count,
        // whatever the struct starts with.
        options.infer_rows = std::nullopt;
    }
    return options;
}

void EngineConnectionExcelFast::create_single_view(std::string_view view_name,
                                                   const std::string& file_path) {
    log_params(
        "EngineConnectionExcelFast.create_single_view",
        [&] {
            debug_log("loading view");
            const std::string file_key = file_options().convert_path_to_relative(file_path);
            // Must come before the load, because read_options and load_plan take the view's
            // settings from custom_options().
            load_settings(view_name, file_key);
            // Each pass opens the file anew and works through the whole plan. The lenient pass
            // therefore also repeats, under the same names, tables that the typed pass had
            // registered before it met the unsuitable cell.
            auto load = [&](bool lenient) {
                const SheetReadOptions options = read_options(lenient);
                reading([&] {
                    auto book = std::make_shared<workbook::Workbook>(file_path);
                    for (const auto& [table, sheet] :
                         load_plan(*book, custom_options(), view_name)) {
                        debug_log("register " + table);
                        // Creating the stream and consuming it both stand inside the try, so an
                        // origin error from either step leads to a second reading of this one
                        // sheet. The changed setting goes into a copy, so the remaining sheets of
                        // the plan start again from the original options.
                        try {
                            auto stream = read_sheet_table(book, sheet, options);
                            register_df(*stream, table);
                        } catch (const SheetOriginError& error) {
                            info_log(std::string(error.what()));
                            SheetReadOptions every_row = options;
                            every_row.origin_from_all_rows = true;
                            auto stream = read_sheet_table(book, sheet, every_row);
                            register_df(*stream, table);
                        }
                    }
                });
            };
            // A SheetCellError has to leave reading() unchanged to be caught here. The lenient
            // pass runs inside the handler, so an error that it raises goes on to the caller.
            try {
                load(false);
            } catch (const SheetCellError& error) {
                info_log("failed to load " + file_path);
                info_log(std::string(error.what()));
                debug_file_metadata(file_path);
                info_log("try to load file using xlsx2csv");
                load(true);
            }
            debug_log("reading done");
            debug_log("loaded");
        },
        *this, view_name, file_path);
}

workbook::FormulaMap EngineConnectionExcelFast::extract_formulas(std::string_view table_name) {
    return log_params(
        "EngineConnectionExcelFast.extract_formulas",
        [&] {
            workbook::FormulaMap result;
            std::optional<core::NavItem> item;
            // Names are compared after get_preview_nav has added its suffixes, so a sheet of a
            // workbook with several is found as "sales_Jan" and not as "sales". The loop runs on
            // after a match, which makes the last one count.
            for (core::NavItem& candidate : get_preview_nav())
                if (nav_text(candidate, "table") == table_name) item = std::move(candidate);
            if (!item) return result;
            const std::string full = file_options().convert_path_to_full(nav_text(*item, "file"));
            const std::string sheet = nav_text(*item, "sheet");
            reading([&] {
                workbook::Workbook book(full);
                debug_log("got reader");
                // Checked ahead of the inner try, so a missing sheet is refused through reading(),
                // while XML that breaks off during the formula extraction only gives an empty map.
                if (book.find_sheet(sheet) == nullptr) {
                    throw workbook::FormatError("Worksheet named " + util::py_repr(sheet) +
                                                " not found");
                }
                debug_log("got sheet");
                try {
                    // The lines on each formula follow "tree parsed", and none is written for a
                    // part that cannot be read to its end.
                    std::vector<std::string> lines;
                    std::function<void(workbook::FormulaEvent)> observe;
                    // With debug logging off, observe stays empty and no line is built. It holds
                    // lines by reference, so lines has to live until read_formulas returns.
                    if (log_enabled(LogLevel::debug))
                        observe = [&lines](workbook::FormulaEvent event) {
                            lines.push_back(formula_line(event));
                        };
                    result = book.read_formulas(sheet, observe);
                    debug_log("tree parsed");
                    for (const std::string& line : lines) debug_log(line);
                } catch (const xml::XMLSyntaxError& error) {
                    // The message of the first issue with level 3 replaces the general text; if
                    // there is none, the general text is logged.
                    std::string text = error.what();
                    for (const xml::Issue& issue : error.issues()) {
                        if (issue.level == 3) {
                            text = issue.message;
                            break;
                        }
                    }
                    info_log("Error parsing excel xml " + text);
                    result = {};
                } catch (const zip::BadZipFile& error) {
                    info_log("Error reading excel xml " + std::string(error.what()));
                    result = {};
                }
            });
            return result;
        },
        *this, table_name);
}

core::EngineClass excel_engine_class() {
    // The derived class starts from the base engine's settings: key_options is extended, while
    // extensions is replaced as a whole. options receives the function itself, not a list built at
    // this point.
    core::EngineClass engine = duckdb_file_engine_class().derive("EngineConnectionExcelFast");
    engine.name = "excel";
    engine.display_name = "Excel Files";
    engine.icon_file = "excel.svg";
    engine.extensions = {"xlsx", "xlsm"};
    engine.key_options.push_back("sheet_id");
    engine.key_options.push_back("sheet_name");
    engine.have_preview = true;
    engine.options = excel_options;
    engine.factory = core::engine_factory<EngineConnectionExcelFast>();
    return engine;
}

void register_excel() { core::engine_registry().register_engine(excel_engine_class()); }

}  // namespace vexa::sqlengines
