/*
 * Translates the options of a CSV source into named reader arguments and uses them in two ways: to
 * show the first rows of a file, and to load a file into a DuckDB table. Both paths call
 * load_settings() for the table and its file, then build the arguments with get_polars_params(),
 * parse them into CsvReadOptions and call the reader. A reader error leaves as an HTTP 400,
 * reworded when its text is a known one.
 */
#include "sqlengines/csv.hpp"

#include <regex>

#include "duck/error.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sqlengines/csv_load.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

namespace {

// The names of these options are the keys that get_polars_params() looks up, so a rename must be
// made in both places.
const std::vector<models::UserOption>& csv_own_options() {
    using models::OptionValueType;
    static const std::vector<models::UserOption> options{
        member_option("separator", "Символ разделителя столбцов", OptionValueType::str_,
                      std::string(",")),
        member_option("comment_prefix", "Символ начала комментариев", OptionValueType::str_,
                      std::nullopt),
        member_option("quote_char", "символ экранирования", OptionValueType::str_,
                      std::string("\"")),
        member_option("encoding", "Кодировка файла", OptionValueType::str_, std::string("utf8")),
        member_option("ignore_errors", "Игнорировать ошибки", OptionValueType::bool_, false),
        member_option("decimal_comma", "В числах дробная часть через запятую вместо точки",
                      OptionValueType::bool_, false),
    };
    return options;
}

// The order here is the order of the list: the options shared by file engines, the header row, the
// CSV options, and the load schema last.
std::vector<models::UserOption> csv_options() {
    std::vector<models::UserOption> options = duckdb_file_options();
    options.push_back(models::header_row_option());
    for (const models::UserOption& option : csv_own_options()) options.push_back(option);
    options.push_back(models::load_schema_option());
    return options;
}

[[noreturn]] void invalid_schema() { throw util::KnownError("Invalid load schema"); }

// Must run after load_settings(), as both callers do, so that the arguments are built with the
// settings for that file in place. The arguments are logged before they are parsed, so the log has
// them even if parsing throws.
CsvReadOptions read_options(const EngineConnectionCSV& engine) {
    const util::JsonObject arguments = engine.get_polars_params();
    debug_log(arguments);
    return CsvReadOptions::from_arguments(arguments);
}

}  // namespace

// Names the load function for the base class; create_single_view() below does its own loading
// through load_csv_table().
std::string_view EngineConnectionCSV::load_function() const { return "read_csv"; }

std::string EngineConnectionCSV::format_exception_message(std::string_view message) {
    // Compiled once and shared by later calls. Group 1 is the actual row count and group 2 the
    // length.
    static const std::regex malformed(
        R"(CSV malformed: expected \d+ rows, actual (\d+) rows, in chunk starting at byte offset \d+, length (\d+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(message.begin(), message.end(), match, malformed,
                           std::regex_constants::match_continuous))
        return std::string(message);
    return "Ошибка в содержимом файла, возможно на строке " + match[1].str() + ", символ " +
           match[2].str() + "\nПопробуйте включить ignore_errors или поменять quote_char";
}

// Never returns. The original text goes to the error log before rewording, since the reworded
// message drops the expected row count and the byte offset.
void EngineConnectionCSV::call_exception(const ComputeError& error) {
    error_log(std::string(error.what()));
    std::string message = format_exception_message(error.what());
    info_log(message);
    throw util::HttpError(400, std::move(message));
}

std::vector<core::NavItem> EngineConnectionCSV::get_preview_nav() {
    std::vector<core::NavItem> items;
    for (const auto& [table, file] : file_options().get_file_paths_relative())
        items.push_back(core::NavItem{{"table", table}, {"file", file}});
    return items;
}

core::Rows EngineConnectionCSV::get_raw_preview(const core::NavItem& nav_item, std::int64_t size) {
    return log_params(
        "EngineConnectionCSV.get_raw_preview",
        [&] {
            const std::string file = nav_item.at("file").get<std::string>();
            const std::string table = nav_item.at("table").get<std::string>();
            // The relative path is the key for the settings, while the reader needs the full one.
            const std::string path = file_options().convert_path_to_full(file);
            load_settings(table, file);
            const CsvReadOptions options = read_options(*this);
            // Declared outside the try block so that it can be used after it. The catch always
            // throws, so the code below never sees a preview that was not filled.
            CsvPreview preview;
            try {
                preview = read_csv_preview(path, options, size);
            } catch (const ComputeError& error) {
                call_exception(error);
            }
            core::Rows rows;
            std::vector<data::Value> header;
            for (const std::string& name : preview.names) header.emplace_back(name);
            // The column names form the first row, so the result has one row even when the file
            // has no data.
            rows.push_back(std::move(header));
            for (auto& row : preview.rows) rows.push_back(std::move(row));
            return rows;
        },
        *this, nav_item, size);
}

// Builds the arguments from the options that are present. An option that is missing adds no key,
// which leaves the choice to CsvReadOptions::from_arguments().
util::JsonObject EngineConnectionCSV::get_polars_params() const {
    const util::JsonObject source = custom_options();
    util::JsonObject arguments;
    if (const auto schema = source.find("schema");
        schema != source.end() && !schema->second.is_null() && !schema->second.empty()) {
        if (!schema->second.is_array()) invalid_schema();
        nlohmann::ordered_json names = nlohmann::ordered_json::array();
        nlohmann::ordered_json indexes = nlohmann::ordered_json::array();
        nlohmann::ordered_json types = nlohmann::ordered_json::object();
        for (const auto& column : schema->second) {
            // Each column needs a text name and a whole-number index; one bad column refuses the
            // whole schema.
            if (!column.is_object() || !column.contains("name") || !column["name"].is_string() ||
                !column.contains("index") || !column["index"].is_number_integer())
                invalid_schema();
            // A dtype that is missing or not a text is no error: the type lookup gets an empty
            // text for it.
            const std::string dtype =
                column.contains("dtype") && column["dtype"].is_string() ? column["dtype"] : "";
            names.push_back(column["name"]);
            indexes.push_back(column["index"]);
            // Types are keyed by name, so if two columns share a name the last type stands for
            // both, while the name and index lists keep both entries.
            types[column["name"].get<std::string>()] = std::string(csv_reader_type_of_dtype(dtype));
        }
        // Names and indexes are parallel lists: a column "a" with index 2 followed by "b" with
        // index 0 gives ["a", "b"] and [2, 0].
        arguments["new_columns"] = names;
        arguments["columns"] = indexes;
        arguments["schema_overrides"] = types;
    }
    if (const auto header = source.find("header_row");
        header != source.end() && !header->second.is_null() && header->second != 0) {
        if (!header->second.is_number_integer())
            throw util::KnownError("Option header_row must be an integer");
        // The header row is counted from 1, so a header in row 3 skips the 2 rows above it. Null
        // and 0 never get here and set no skip_rows.
        arguments["skip_rows"] = header->second.get<std::int64_t>() - 1;
    }
    if (const auto quote = source.find("quote_char"); quote != source.end()) {
        if (!quote->second.is_string()) throw util::KnownError("Option quote_char must be a text");
        std::string text = quote->second.get<std::string>();
        // Spaces are removed, so an option of one space is passed on as an empty text. The key is
        // set even then, unlike comment_prefix below.
        std::erase(text, ' ');
        arguments["quote_char"] = text;
    }
    // Null, an empty text and a single space all mean that the file has no comments, and no key is
    // set.
    if (const auto comment = source.find("comment_prefix");
        comment != source.end() && !comment->second.is_null() && comment->second != "" &&
        comment->second != " ")
        arguments["comment_prefix"] = comment->second;
    // Copied under the same names without a check of type or value, null included.
    for (const char* name : {"separator", "encoding", "ignore_errors", "decimal_comma"})
        if (const auto value = source.find(name); value != source.end())
            arguments[name] = value->second;
    return arguments;
}

// Despite the name, this reads the file into DuckDB through load_csv_table(), under the view's
// name.
void EngineConnectionCSV::create_single_view(std::string_view view_name,
                                             const std::string& file_path) {
    log_params(
        "EngineConnectionCSV.create_single_view",
        [&] {
            debug_log("loading view");
            // Settings are found by the relative path, as in the preview, so both read the file
            // with the same settings; the load itself takes the full path.
            const std::string file_key = file_options().convert_path_to_relative(file_path);
            load_settings(view_name, file_key);
            // Outside the try block, so an error in the options themselves is not turned into an
            // HTTP 400 here.
            const CsvReadOptions options = read_options(*this);
            try {
                load_csv_table(duck_connection(), view_name, file_path, options);
            } catch (const ComputeError& error) {
                call_exception(error);
            } catch (const duck::Error& error) {
                // A DuckDB error keeps its own text, as the rewording in call_exception() is only
                // for the reader's messages.
                info_log(std::string(error.what()));
                throw util::HttpError(400, error.what());
            }
            debug_log("reading done");
            debug_log("loaded");
        },
        *this, view_name, file_path);
}

core::EngineClass csv_engine_class() {
    // Starts from the shared file engine, so what is not set below is taken from there; the lines
    // that follow must come after it to replace its values.
    core::EngineClass engine = duckdb_file_engine_class().derive("EngineConnectionCSV");
    engine.name = "csv";
    engine.display_name = "CSV Files";
    engine.icon_file = "csv.svg";
    engine.extensions = {"csv", "tsv"};
    engine.have_preview = true;
    engine.options = csv_options;
    engine.factory = core::engine_factory<EngineConnectionCSV>();
    return engine;
}

void register_csv() { core::engine_registry().register_engine(csv_engine_class()); }

}  // namespace vexa::sqlengines
