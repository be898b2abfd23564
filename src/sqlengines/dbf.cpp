/*
 * Turns a .dbf file into a DuckDB table and describes the engine that does so. create_single_view
 * drives the work: it loads the settings of the view, get_call_params picks the set options and
 * renames them for the reader, and reader_settings checks them and makes them typed. A DbfTable
 * then opens the file, read_dbf turns its records into a stream, and the stream is registered
 * under the view's name. The option functions feed the form of the engine class, which
 * register_dbf puts in the registry.
 */
#include "sqlengines/dbf.hpp"

#include <utility>

#include "logger_conf.hpp"
#include "models/common.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

namespace {

// Option name -> reader setting name, in the order the settings are passed.
constexpr std::pair<std::string_view, std::string_view> k_reader_settings[] = {
    {"encoding", "codepage"},
    {"char_decode_errors", "unicode_errors"},
    {"ignore_missing_memofile", "ignore_memos"},
};

// The form is the base's options followed by the three of this engine. Each call builds a new
// vector, so a caller may change its own list.
std::vector<models::UserOption> dbf_options() {
    std::vector<models::UserOption> options = duckdb_file_options();
    options.push_back(encoding_option());
    options.push_back(char_decode_errors_option());
    options.push_back(ignore_missing_memofile_option());
    return options;
}

}  // namespace

// The static local is built on the first call, and the reference stays valid until the program
// ends. The option has no default value: without a code page the reader takes the one named by the
// file's header.
const models::UserOption& encoding_option() {
    static const models::UserOption option =
        member_option("encoding", "DBF file encoding, for example cp866 or cp1251",
                      models::OptionValueType::str_, std::nullopt);
    return option;
}

const models::UserOption& char_decode_errors_option() {
    static const models::UserOption option = member_option(
        "char_decode_errors", "How decoding errors are handled: strict, ignore, replace",
        models::OptionValueType::str_, std::string("strict"));
    return option;
}

// The default is false, so a table with memo fields and no memo file fails to open unless the user
// asks otherwise.
const models::UserOption& ignore_missing_memofile_option() {
    static const models::UserOption option =
        member_option("ignore_missing_memofile", "Ignore missing DBF memo file",
                      models::OptionValueType::bool_, false);
    return option;
}

util::JsonObject EngineConnectionDBF::get_call_params() const {
    const util::JsonObject options = custom_options();
    util::JsonObject params;
    for (const auto& [option, setting] : k_reader_settings) {
        const auto found = options.find(std::string(option));
        // An option that is absent or not set adds no key, and reader_settings then keeps the
        // default of DbfSettings for it.
        if (found != options.end() && is_option_set(found->second)) {
            params[std::string(setting)] = found->second;
        }
    }
    return params;
}

DbfSettings EngineConnectionDBF::reader_settings(const util::JsonObject& params) {
    DbfSettings settings;
    if (const auto codepage = params.find("codepage"); codepage != params.end()) {
        // Checked before get<std::string>, which would throw the JSON library's own type error
        // instead of a KnownError. The message names the option as the user knows it, encoding,
        // not codepage.
        if (!codepage->second.is_string()) {
            throw util::KnownError("Option encoding must be a text, not " +
                                   codepage->second.dump());
        }
        settings.codepage = codepage->second.get<std::string>();
    }
    if (const auto errors = params.find("unicode_errors"); errors != params.end()) {
        // Compared as JSON, so a number or a null equals none of the three words and ends in the
        // error below without a type check of its own.
        const nlohmann::ordered_json& word = errors->second;
        if (word == "strict") {
            settings.errors = DecodeErrors::strict;
        } else if (word == "ignore") {
            settings.errors = DecodeErrors::ignore;
        } else if (word == "replace") {
            settings.errors = DecodeErrors::replace;
        } else {
            throw util::KnownError(
                "Option char_decode_errors must be strict, ignore or replace, not " + word.dump());
        }
    }
    if (const auto ignore = params.find("ignore_memos"); ignore != params.end()) {
        settings.ignore_memos = is_option_set(ignore->second);
    }
    return settings;
}

std::unique_ptr<data::BatchStream> EngineConnectionDBF::read_dbf(DbfTable& table) {
    // A stream that knows its columns before any row, so that a table whose records are all
    // deleted still gets every field as a column.
    return data::stream_of(data::Flavour::arrow, table.schema(), table.read_records());
}

void EngineConnectionDBF::create_single_view(std::string_view view_name,
                                             const std::string& file_path) {
    log_params(
        "EngineConnectionDBF.create_single_view",
        [&] {
            debug_log("loading view");
            const std::string file_key = file_options().convert_path_to_relative(file_path);
            // Must come before get_call_params, which builds its result from the options in force
            // at that moment.
            load_settings(view_name, file_key);
            const util::JsonObject params = get_call_params();
            debug_log(params);
            const DbfSettings settings = reader_settings(params);
            // Stands outside the try block, so errors of opening the file or its memo file keep
            // their own type and text.
            DbfTable table(file_path, settings);
            std::unique_ptr<data::BatchStream> frame;
            try {
                frame = read_dbf(table);
            } catch (const std::exception& error) {
                table.close();
                error_log(std::string(error.what()));
                throw util::KnownError(std::string("Ошибка чтения данных ") + error.what(), nullptr,
                                       400);
            }
            // The records are already in memory here, so the file need not stay open while DuckDB
            // takes the frame.
            table.close();
            debug_log("reading done");
            register_df(*frame, view_name);
            debug_log("loaded");
        },
        *this, view_name, file_path);
}

core::EngineClass dbf_engine_class() {
    core::EngineClass engine =
        file_engine_class<EngineConnectionDBF>({.class_name = "EngineConnectionDBF",
                                                .name = "dbf",
                                                .display_name = "DBF Files",
                                                .icon_file = "dbf.svg",
                                                .extension = "dbf"});
    // The function itself is stored, not its result, so the option list is built when it is asked
    // for.
    engine.options = dbf_options;
    return engine;
}

void register_dbf() { core::engine_registry().register_engine(dbf_engine_class()); }

}  // namespace vexa::sqlengines
