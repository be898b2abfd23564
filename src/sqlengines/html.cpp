/*
 * Loads the tables of an HTML page into DuckDB, one database table for each page table that fits
 * the match pattern. create_single_view takes the pattern from the connection's options, has
 * html_tables parse the whole page, and then turns one table after another into a frame and loads
 * it. A bad pattern or page therefore fails before anything is created, while a failed load costs
 * only its own table. The rest describes the engine and its options to the registry.
 */
#include "sqlengines/html.hpp"

#include <optional>

#include "data/duck_load.hpp"
#include "data/error.hpp"
#include "duck/error.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/html_reader.hpp"
#include "util/input_file.hpp"
#include "util/known_error.hpp"
#include "util/regex.hpp"

namespace vexa::sqlengines {

namespace {

// The list is a copy, so adding `match` leaves the options of the other file engines as they are.
std::vector<models::UserOption> html_options() {
    std::vector<models::UserOption> options = duckdb_file_options();
    options.push_back(match_option());
    return options;
}

util::Regex compile_match(const nlohmann::ordered_json& value) {
    // Also refuses the null that get_pandas_params gives for a connection without a match value.
    if (!value.is_string()) throw util::KnownError("Option match must be a text");
    try {
        return util::Regex(value.get<std::string>());
    } catch (const util::RegexError& error) {
        throw util::KnownError(std::string("Invalid match pattern ") + error.what());
    }
}

}  // namespace

const models::UserOption& match_option() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const models::UserOption option = member_option(
        "match",
        "The set of tables containing text matching this regex or string will be returned.",
        models::OptionValueType::str_, std::string(".+"));
    return option;
}

util::JsonObject EngineConnectionHTML::get_pandas_params() const {
    const util::JsonObject options = custom_options();
    const auto found = options.find("match");
    return util::JsonObject{{"match", found == options.end() ? nullptr : found->second}};
}

void EngineConnectionHTML::create_single_view(std::string_view view_name,
                                              const std::string& pattern) {
    debug_log("loading view");
    const util::JsonObject params = get_pandas_params();
    const util::Regex match = compile_match(params.at("match"));
    std::vector<HtmlTable> tables;
    try {
        // The pattern has already compiled, so a RegexError here comes from running it on the
        // page's text.
        tables = html_tables(util::read_file(pattern, k_html_page_limit), match);
    } catch (const util::RegexError& error) {
        throw util::KnownError(std::string("The match pattern takes too long: ") + error.what());
    }
    int ordinal = 1;
    for (const HtmlTable& table : tables) {
        // The number moves on before the load is tried: if the second of three tables fails, the
        // page yields name_1 and name_3.
        const std::string name = std::string(view_name) + "_" + std::to_string(ordinal++);
        // Only logged, not executed: load_table below makes the table.
        debug_log("CREATE OR REPLACE TABLE " + sql::quote_identifier(sql::Dialect::duckdb, name) +
                  " AS SELECT * FROM temp_df");
        std::vector<data::Batch> frames;
        frames.push_back(html_table_frame(table));
        auto frame = data::stream_of(data::Flavour::frames, nullptr, std::move(frames));
        try {
            data::load_table(duck_connection(), name, *frame);
        } catch (const std::exception& error) {
            // The frame is left out; the page's other tables still load.
            info_log(std::string(error.what()));
            try {
                // Clears whatever stands under this name after the failed load. A failing drop is
                // logged too, so that the loop reaches the next table.
                duck_connection().execute("DROP TABLE IF EXISTS " +
                                          sql::quote_identifier(sql::Dialect::duckdb, name));
            } catch (const duck::Error& drop) {
                info_log(std::string(drop.what()));
            }
        }
    }
    debug_log("loaded");
}

core::EngineClass html_engine_class() {
    core::EngineClass engine =
        file_engine_class<EngineConnectionHTML>({.class_name = "EngineConnectionHTML",
                                                 .name = "html",
                                                 .display_name = "HTML Tables",
                                                 .icon_file = "html.svg",
                                                 .extension = "html"});
    // Assigned after the base has built the class, so these replace the extensions and options it
    // set.
    engine.extensions = {"html", "htm"};
    engine.options = html_options;
    return engine;
}

void register_html() { core::engine_registry().register_engine(html_engine_class()); }

}  // namespace vexa::sqlengines
