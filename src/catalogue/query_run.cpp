// Running a saved query: preparing it behind the access gate, the lazy run, the common filter
// and the run into a Reporter.
#include <cmath>

#include "catalogue/connection_store.hpp"
#include "catalogue/export.hpp"
#include "catalogue/query.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/roles.hpp"
#include "catalogue/user_var.hpp"
#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"
#include "sql/subquery.hpp"
#include "util/known_error.hpp"
#include "util/text_forms.hpp"

namespace vexa::catalogue::query {

using core::Reporter;
using models::CommonFilter;
using models::CommonFilterType;
using models::ExportFormat;

namespace {

constexpr std::string_view k_query_not_found = "Query not found";
constexpr std::string_view k_connection_not_found = "Connection not found";
constexpr std::string_view k_invalid_signature = "Invalid query signature, execution aborted";

// A set `error` marks the refusal. Connection and text are empty then, so callers must test
// `error` before they dereference either.
Prepared refused(std::string_view message) {
    return {.connection = nullptr, .text = std::nullopt, .error = std::string(message)};
}

sql::Dialect dialect_of(const core::Connection& connection) {
    return sql::dialect_from_name(connection.engine_class().dialect);
}

}  // namespace

// The role check comes first and ends the matter when it passes, so the signature columns are read
// only for a connection kind the role does not cover.
bool passes_access_gate(const models::Query& query, const core::Connection& connection) {
    if (catalogue::roles::check_role_access({.connection_kind = connection.engine_class().kind})) {
        return true;
    }
    // A query without a stored row gets an empty record. With a role model set, check_signature
    // finds its fields missing and answers false instead of throwing.
    nlohmann::ordered_json record =
        query_store::get_signature(query.query_id).value_or(nlohmann::ordered_json::object());
    // The text comes from the object about to be run, not from the table. An already loaded query
    // whose text was altered thus fails against the signature stored for the old text.
    record["query"] = query.query;
    return check_signature(record);
}

Prepared prepare_exec(std::int64_t query_id) {
    const std::optional<models::Query> query = query_store::get_query(query_id);
    if (!query) return refused(k_query_not_found);
    return prepare_exec(*query);
}

// The order matters. The gate needs the engine's kind, so the connection is loaded first; the
// variables are substituted only after the gate, because a query-backed variable runs a query of
// its own. The signature is checked on the text with its variables still unreplaced, since that is
// what the author signed.
Prepared prepare_exec(const models::Query& query) {
    std::shared_ptr<core::Connection> connection =
        catalogue::connection_store::load_instance({.item_id = query.connection_id});
    if (!connection) return refused(k_connection_not_found);
    if (!passes_access_gate(query, *connection)) return refused(k_invalid_signature);
    std::string calculated = user_var::calculate(query.query, dialect_of(*connection));
    return {.connection = std::move(connection), .text = std::move(calculated), .error = {}};
}

// The stream is lazy and still needs its engine after this function returns, which is why the
// connection is handed out beside it and not closed here.
ExecResult exec(std::int64_t query_id, std::optional<std::int64_t> limit) {
    Prepared prepared = prepare_exec(query_id);
    if (prepared.error) {
        error_log(*prepared.error);
        return {.connection = nullptr, .stream = nullptr, .error = std::move(prepared.error)};
    }
    std::unique_ptr<data::BatchStream> stream = prepared.connection->exec(*prepared.text, limit);
    return {.connection = std::move(prepared.connection), .stream = std::move(stream), .error = {}};
}

// Destructors are noexcept by default, so an exception leaving this one would end the program, and
// it may already be running because an export failed. A refused run holds no connection and leaves
// nothing to close.
EngineCloser::~EngineCloser() {
    if (!connection_) return;
    try {
        connection_->close();
    } catch (const std::exception& error) {
        error_log(std::string("closing after export: ") + error.what());
    }
}

// `closer` is a local declared before the export, so its destructor runs once do_export has
// returned or thrown. `result.error` is not looked at here; the caller has to deal with a refused
// run first.
void export_result(ExecResult result, const std::string& target, ExportFormat format) {
    // The engine stays open while its result is read.
    const EngineCloser closer(std::move(result.connection));
    do_export(std::move(result.stream), target, format);
}

namespace {

// Text is quoted by the dialect's rules, integers are written digit by digit, and whatever is left
// must be the double alternative.
std::string filter_value(const CommonFilter& filter, sql::Dialect dialect) {
    if (const auto* text = std::get_if<std::string>(&filter.value)) {
        return sql::string_literal(dialect, *text);
    }
    if (const auto* integer = std::get_if<std::int64_t>(&filter.value)) {
        return std::to_string(*integer);
    }
    const double real = std::get<double>(filter.value);
    // Infinity and NaN have no plain numeric literal in SQL; written out, they would be read as
    // words in the condition. The error carries the column so that the user can find the filter.
    if (!std::isfinite(real)) {
        throw util::KnownError("A common filter value must be a finite number",
                               nlohmann::ordered_json{{"column", filter.column}});
    }
    // The shortest digits that read back as the same number ("2.5", "1e-05").
    return util::py_repr(real);
}

}  // namespace

// With keep_one on a for 5 and remove_one on b for 'x', a dialect that quotes names with double
// quotes gets the condition "a"=5 AND "b"<>'x'. The columns are looked up in the subquery's
// result, so a filter must use the output name or alias of a column.
std::string apply_common_filter(std::string text, const std::vector<CommonFilter>& filters,
                                sql::Dialect dialect) {
    if (filters.empty()) return text;
    std::string condition;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const CommonFilter& filter = filters[i];
        if (i != 0) condition += " AND ";
        condition += sql::quote_identifier(dialect, filter.column);
        // Under SQL's null rules "<>" is not true for a null, so remove_one also drops the rows
        // whose column is null.
        condition += filter.filter_type == CommonFilterType::keep_one ? "=" : "<>";
        condition += filter_value(filter, dialect);
    }
    return sql::where_on_subquery(text, condition);
}

namespace {

// Both execute_query overloads end here. A refusal becomes a Reporter with a null stream and the
// reason as its error, so callers handle refused and failed runs in one way.
Reporter run_prepared(Prepared prepared, std::int64_t query_id, std::optional<std::int64_t> limit,
                      const std::vector<CommonFilter>& common_filter) {
    if (prepared.error) {
        error_log(*prepared.error);
        Reporter report(nullptr, query_id);
        report.error = std::move(*prepared.error);
        return report;
    }
    // The filter is wrapped around the text before the limit is handed to the engine, so the limit
    // counts filtered rows: with limit 100 the result holds up to 100 matching rows, not the
    // matches among the first 100.
    const std::string text = apply_common_filter(std::move(*prepared.text), common_filter,
                                                 dialect_of(*prepared.connection));
    return prepared.connection->execute_query(text, limit, query_id);
}

}  // namespace

Reporter execute_query(std::int64_t query_id, std::optional<std::int64_t> limit,
                       const std::vector<CommonFilter>& common_filter) {
    return run_prepared(prepare_exec(query_id), query_id, limit, common_filter);
}

// Spares a second read of the row when the caller already has it. The gate still applies, through
// prepare_exec.
Reporter execute_query(const models::Query& query, std::optional<std::int64_t> limit,
                       const std::vector<CommonFilter>& common_filter) {
    return run_prepared(prepare_exec(query), query.query_id, limit, common_filter);
}

}  // namespace vexa::catalogue::query
