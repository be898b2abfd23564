/*
 * Reads the sheets of an xlsb workbook whole into memory, gives each column a type that fits its
 * cells, and registers one table per selected sheet. get_pandas_params turns the sheet_name option
 * into a number, a text or a list of these; create_single_view finds each sheet through
 * select_sheet and passes its rows to sheet_frame, which takes the names from the first row and
 * the types from the rest. Cells travel as pointers into those rows, so the rows must outlive the
 * building of the frame.
 */
#include "sqlengines/excel_b.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "core/common.hpp"
#include "data/batch_stream.hpp"
#include "data/column.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sqlengines/html_reader.hpp"
#include "sqlengines/workbook_refusals.hpp"
#include "util/text_forms.hpp"
#include "zip/archive.hpp"

namespace vexa::sqlengines {

namespace {

using workbook::Cell;
using workbook::CellKind;

std::vector<models::UserOption> excel_binary_options() {
    std::vector<models::UserOption> options = duckdb_file_options();
    options.push_back(sheet_name_option());
    return options;
}

// Decides how a piece selects its sheet: "2" becomes the number 2, a position, while "Data" stays
// text, a name.
nlohmann::ordered_json converted(std::string_view piece) {
    const std::variant<std::int64_t, std::string> value = core::try_convert_to_int(piece);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    return std::get<std::string>(value);
}

// The worksheets, in the workbook's order: chart sheets hold no cells and take no position.
std::vector<const workbook::SheetEntry*> worksheets(const workbook::XlsbWorkbook& book) {
    // The pointers lead into the book's own sheet list, so they are usable only while the book
    // lives.
    std::vector<const workbook::SheetEntry*> out;
    for (const workbook::SheetEntry& entry : book.sheets()) {
        if (!entry.chart) out.push_back(&entry);
    }
    return out;
}

// Positions count from zero over worksheets only: in a workbook with Data, a chart sheet and
// Notes, index 1 is Notes. Names are searched in the same list, so a chart sheet's name is not
// found either. The reference returned belongs to the book.
const workbook::SheetEntry& select_sheet(const workbook::XlsbWorkbook& book,
                                         const nlohmann::ordered_json& entry) {
    const std::vector<const workbook::SheetEntry*> sheets = worksheets(book);
    if (entry.is_number_integer()) {
        const std::int64_t index = entry.get<std::int64_t>();
        if (index < 0 || index >= static_cast<std::int64_t>(sheets.size())) {
            throw util::ValueError("Worksheet index " + std::to_string(index) + " is invalid, " +
                                   std::to_string(sheets.size()) + " worksheets found");
        }
        return *sheets[static_cast<std::size_t>(index)];
    }
    const std::string name = entry.is_string() ? entry.get<std::string>() : entry.dump();
    for (const workbook::SheetEntry* sheet : sheets) {
        if (sheet->name == name) return *sheet;
    }
    throw util::ValueError("Worksheet named '" + name + "' not found");
}

std::string entry_text(const nlohmann::ordered_json& entry) {
    return entry.is_string() ? entry.get<std::string>() : entry.dump();
}

// A null pointer stands for a column past the end of a short row, and counts the same as an empty
// cell.
bool is_blank(const Cell* cell) { return cell == nullptr || cell->empty(); }

// Works in two passes: the first collects the kinds of cell that occur, and the second appends the
// values under the one type chosen from them. The choice goes from narrow to wide, and text is the
// last resort.
data::Column column_of(const std::vector<const Cell*>& cells, workbook::DateSystem system) {
    using data::TypeId;
    std::set<CellKind> kinds;
    bool any_null = false;
    bool whole = true;
    bool short_times = true;
    for (const Cell* cell : cells) {
        // An error cell counts as a null for the typed columns, but its presence is remembered so
        // that a column of nothing but errors can be told from a blank one.
        if (is_blank(cell) || cell->kind == CellKind::error) {
            any_null = true;
            if (!is_blank(cell)) kinds.insert(CellKind::error);
            continue;
        }
        kinds.insert(cell->kind);
        if (cell->kind == CellKind::number && std::trunc(cell->number) != cell->number) {
            whole = false;
        }
        if (cell->kind == CellKind::time && (cell->number < 0 || cell->number >= 1)) {
            short_times = false;
        }
    }
    const bool with_errors = kinds.erase(CellKind::error) > 0;
    auto fill = [&](data::DataType type, auto&& put) {
        data::Column column(std::move(type));
        for (const Cell* cell : cells) {
            if (is_blank(cell) || cell->kind == CellKind::error) {
                column.append_null();
            } else {
                put(column, *cell);
            }
        }
        return column;
    };
    // The test for an empty set is needed because std::all_of is true on an empty range; without
    // it a column holding only errors would pass as numeric instead of reaching the text case.
    const auto only = [&](std::initializer_list<CellKind> allowed) {
        return !kinds.empty() && std::all_of(kinds.begin(), kinds.end(), [&](CellKind kind) {
            return std::find(allowed.begin(), allowed.end(), kind) != allowed.end();
        });
    };
    // A column without any values, or a sheet without data rows, becomes float64. Every cell is
    // null then, so the empty put function is never called.
    if (kinds.empty() && !with_errors) {
        return fill(data::make_type(TypeId::float64), [](data::Column&, const Cell&) {});
    }
    if (only({CellKind::number})) {
        // Integers need whole values and no gaps: 1 and 2 give int64, while 1 and a blank give
        // float64. any_null is tested before the lambda dereferences the pointers, which may be
        // null otherwise. The bound lies just under the int64 maximum, so the cast cannot
        // overflow.
        if (whole && !any_null && std::all_of(cells.begin(), cells.end(), [](const Cell* c) {
                return std::abs(c->number) < 9.2e18;
            })) {
            return fill(data::make_type(TypeId::int64), [](data::Column& column, const Cell& c) {
                column.append<std::int64_t>(static_cast<std::int64_t>(c.number));
            });
        }
        return fill(data::make_type(TypeId::float64),
                    [](data::Column& column, const Cell& c) { column.append<double>(c.number); });
    }
    if (only({CellKind::boolean})) {
        return fill(data::make_type(TypeId::boolean), [](data::Column& column, const Cell& c) {
            column.append<std::uint8_t>(c.number != 0 ? 1 : 0);
        });
    }
    if (only({CellKind::date})) {
        return fill(data::make_type(TypeId::date), [&](data::Column& column, const Cell& c) {
            const util::DateTime when = workbook::serial_to_datetime(c.number, system);
            // Rounds down and not towards zero, so that moments before 1970 fall on the right day:
            // noon on 31 December 1969 is -0.5 days and gives -1, where truncation would give 0.
            column.append<std::int32_t>(static_cast<std::int32_t>(
                std::floor(static_cast<double>(when.micros) / 86'400'000'000.0)));
        });
    }
    // A time is a fraction of a day, 0.5 being noon. One value outside 0 to 1 (1 excluded) rules
    // out the time type, and the whole column goes to the datetime case below.
    if (only({CellKind::time}) && short_times) {
        return fill(data::make_type(TypeId::time), [](data::Column& column, const Cell& c) {
            column.append<std::int64_t>(workbook::serial_to_time(c.number).micros);
        });
    }
    if (only({CellKind::date, CellKind::datetime, CellKind::time})) {
        return fill(data::make_datetime(), [&](data::Column& column, const Cell& c) {
            column.append<std::int64_t>(workbook::serial_to_datetime(c.number, system).micros);
        });
    }
    // Kinds that no one type holds: the texts the cells show, error names included.
    data::Column column(data::make_type(TypeId::string));
    for (const Cell* cell : cells) {
        if (is_blank(cell)) {
            column.append_null();
        } else {
            column.append_text(workbook::cell_text(*cell, system));
        }
    }
    return column;
}

// Positions in the placeholder names count from zero, so a blank third header becomes "Unnamed:
// 2". Repeated names are numbered after the placeholders are in, so a real header that equals a
// placeholder is covered as well.
std::vector<std::string> header_names(const workbook::Row* header, std::size_t width,
                                      workbook::DateSystem system) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < width; ++i) {
        const Cell* cell = header && i < header->cells.size() ? &header->cells[i] : nullptr;
        std::string name = is_blank(cell) ? "" : workbook::cell_text(*cell, system);
        names.push_back(name.empty() ? "Unnamed: " + std::to_string(i) : std::move(name));
    }
    number_repeated_names(names);
    return names;
}

}  // namespace

data::Batch sheet_frame(const std::vector<workbook::Row>& rows, workbook::DateSystem system) {
    std::size_t width = 0;
    for (const workbook::Row& row : rows) width = std::max(width, row.cells.size());
    const workbook::Row* header = rows.empty() ? nullptr : &rows.front();
    const std::vector<std::string> names = header_names(header, width, system);
    std::vector<data::Column> columns;
    // The first row is the header and gets no slot; the test for no rows keeps the unsigned
    // subtraction from wrapping. The vector is reused for each column, and every slot is
    // overwritten each time, with null where the row is too short.
    std::vector<const Cell*> cells(rows.empty() ? 0 : rows.size() - 1);
    for (std::size_t c = 0; c < width; ++c) {
        for (std::size_t r = 1; r < rows.size(); ++r) {
            cells[r - 1] = c < rows[r].cells.size() ? &rows[r].cells[c] : nullptr;
        }
        columns.push_back(column_of(cells, system));
    }
    return data::Batch::make(names, std::move(columns));
}

const models::UserOption& sheet_name_option() {
    static const models::UserOption option = member_option(
        "sheet_name",
        "Strings are used for sheet names. Integers are used in zero-indexed sheet positions \n"
        "    (chart sheets do not count as a sheet position). Lists of strings/integers are used "
        "to request multiple \n"
        "    sheets. Specify None to get all worksheets..",
        models::OptionValueType::str_, std::string("0"));
    return option;
}

// A missing option means 0, the first worksheet. Text without a comma gives a single value, and
// text with one gives a list: "0,Data" becomes the number 0 and the text "Data". Whether the
// result is a list also decides how create_single_view names the tables.
util::JsonObject EngineConnectionExcelBinary::get_pandas_params() const {
    const util::JsonObject options = custom_options();
    const auto found = options.find("sheet_name");
    nlohmann::ordered_json value =
        found == options.end() ? nlohmann::ordered_json(0) : found->second;
    if (value.is_number_integer()) return {{"sheet_name", value}};
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.find(',') == std::string::npos) return {{"sheet_name", converted(text)}};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        list.push_back(converted(std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {{"sheet_name", list}};
}

void EngineConnectionExcelBinary::create_single_view(std::string_view view_name,
                                                     const std::string& file_path) {
    debug_log("loading view");
    const util::JsonObject params = get_pandas_params();
    debug_log(params);
    const nlohmann::ordered_json& selection = params.at("sheet_name");
    // Each entry once, in the order asked; the frames are read before any table is made.
    std::vector<nlohmann::ordered_json> entries;
    if (selection.is_array()) {
        // Entries are compared as asked for, not by the sheet they lead to, so "0,0" leaves one
        // entry while "0,Data" leaves two even if Data is the first worksheet.
        for (const auto& entry : selection) {
            if (std::find(entries.begin(), entries.end(), entry) == entries.end())
                entries.push_back(entry);
        }
    } else {
        entries.push_back(selection);
    }
    std::vector<data::Batch> frames;
    // Only the reading runs under the refusal handling; the tables are registered after it, once
    // the workbook is closed. One frame is added per entry, so frames[i] belongs to entries[i].
    refusing_unreadable_workbooks([&] {
        workbook::XlsbWorkbook book(file_path);
        for (const auto& entry : entries) {
            const workbook::SheetEntry& sheet = select_sheet(book, entry);
            frames.push_back(sheet_frame(book.read_rows(sheet), book.date_system()));
        }
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The suffix is the entry as written and not the sheet's name: for the view "sales",
        // "0,Data" gives "sales_0" and "sales_Data". A list gets suffixes even when one entry is
        // left after duplicates are dropped.
        const std::string name = selection.is_array()
                                     ? std::string(view_name) + "_" + entry_text(entries[i])
                                     : std::string(view_name);
        std::vector<data::Batch> one;
        one.push_back(std::move(frames[i]));
        auto frame = data::stream_of(data::Flavour::frames, nullptr, std::move(one));
        register_df(*frame, name);
    }
    debug_log("loaded");
}

core::EngineClass excel_binary_engine_class() {
    // The designated initializers must keep the order in which the struct declares its fields. The
    // option list is then replaced by this engine's own function.
    core::EngineClass engine = file_engine_class<EngineConnectionExcelBinary>(
        {.class_name = "EngineConnectionExcelBinary",
         .name = "excel_binary",
         .display_name = "Excel Binary Files (.xlsb)",
         .icon_file = "excel.svg",
         .extension = "xlsb"});
    engine.options = excel_binary_options;
    return engine;
}

void register_excel_binary() {
    core::engine_registry().register_engine(excel_binary_engine_class());
}

}  // namespace vexa::sqlengines
