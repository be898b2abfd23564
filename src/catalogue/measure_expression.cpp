/*
 * Turns the parts of an easy measure into aggregate SQL, and works the other way by parsing an
 * expression to find which table columns it reads. The three overloads of
 * calculate_easy_expression end in the one taking plain parts, so quoting happens in one place.
 * Input that cannot be used becomes an HTTP 400 error.
 */
#include "catalogue/measure_expression.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "logger_conf.hpp"
#include "sql/duck_parser.hpp"
#include "sql/quoting.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace vexa::catalogue::measure {

using models::AggregationFunction;
using models::MeasureParamsEasy;
using models::NewMeasureEasy;

std::string calculate_easy_expression(AggregationFunction func,
                                      std::optional<std::string_view> table,
                                      std::string_view column) {
    std::string reference;
    // Table and column are quoted separately and joined by a dot outside the quotes, so a dot
    // within a name is not taken for the separator.
    if (table) reference = sql::duckdb_identifier(*table) + ".";
    reference += sql::duckdb_identifier(column);
    return std::string(util::enum_text(func)) + "(" + reference + ")";
}

std::string calculate_easy_expression(const NewMeasureEasy& measure) {
    return calculate_easy_expression(measure.func, measure.table, measure.column);
}

std::string calculate_easy_expression(const MeasureParamsEasy& measure) {
    // Without a function or a column there is no aggregate to write.
    if (!measure.func || !measure.column) {
        throw util::HttpError(400, "Easy measure needs column and func");
    }
    std::optional<std::string_view> table;
    // The view borrows the measure's own string, which outlives the call below.
    if (measure.table) table = *measure.table;
    return calculate_easy_expression(*measure.func, table, *measure.column);
}

std::string calculate_sources(std::string_view expression) {
    const sql::ParsedStatement parsed = sql::DuckParser::shared().parse_expression(expression);
    if (!parsed.ok()) {
        error_log(*parsed.error);
        throw util::HttpError(400, *parsed.error);
    }
    // The columns, breadth-first, grouped by the table part they name; bare names are no source.
    nlohmann::ordered_json sources = nlohmann::ordered_json::object();
    std::string columns;
    for (const sql::ColumnRef& column : parsed.columns) {
        if (!columns.empty()) columns += ", ";
        for (std::size_t i = 0; i < column.parts.size(); ++i) {
            columns += (i == 0 ? "" : ".") + column.parts[i];
        }
        // Bare names still reach the debug line, but have no table to be listed under.
        if (column.table().empty()) continue;
        // A table's first column inserts a null entry, made an array on the next line. The
        // reference is good for this pass only: ordered_json keeps members in a vector, and a
        // later insertion may move them. For a.x + a.x the result is {"a": ["x", "x"]}.
        nlohmann::ordered_json& list = sources[std::string(column.table())];
        if (list.is_null()) list = nlohmann::ordered_json::array();
        list.push_back(std::string(column.name()));
    }
    debug_log("parsed query");
    debug_log("columns: " + columns);
    return util::dumps_python(sources);
}

}  // namespace vexa::catalogue::measure
