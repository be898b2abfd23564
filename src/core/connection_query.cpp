// Running queries through a connection: the row limit, exec over the duplicate-safe reader,
// execute_query with its Reporter, the connection check and the catalogue listings.
#include <chrono>

#include "core/common.hpp"
#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "sql/limit.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::core {

// The text always comes back, rewritten or not: when sql::apply_limit leaves the query unchanged,
// its reason goes to the debug log only, so callers cannot tell from the result whether a limit
// was put in.
std::string Connection::apply_limit(std::string_view query,
                                    std::optional<std::int64_t> limit) const {
    sql::LimitRewrite rewrite = sql::apply_limit(dialect(), query, limit);
    if (rewrite.outcome == sql::LimitRewrite::Outcome::unchanged) debug_log(rewrite.reason);
    // A member of a local object is not moved implicitly on return, so without std::move the text
    // would be copied.
    return std::move(rewrite.text);
}

// Opens the connection and returns the result as a stream of batches. Only open() stands inside
// the try, so the KnownError "Connect to database error" means a failed open, while an error from
// read_database leaves with its own type and text.
std::unique_ptr<data::BatchStream> Connection::exec(std::string_view query,
                                                    std::optional<std::int64_t> limit) {
    return log_params(
        "Connection.exec",
        [&]() -> std::unique_ptr<data::BatchStream> {
            const std::string effective = apply_limit(query, limit);
            debug_log("Executing query: " + effective);
            try {
                open();
            } catch (const util::PathRefused&) {
                // Handlers are tried in order, so this one must stay ahead of the std::exception
                // handler, which would otherwise wrap the refusal in a KnownError.
                throw;  // the caller's own fault, answered as it is
            } catch (const std::exception& error) {
                info_log("Database open Error");
                info_log(LogTuple{util::describe(error).args});
                info_log(get_trace_string(error));
                throw util::KnownError("Connect to database error: " + std::string(error.what()));
            }
            debug_log("open ok");
            database_reader::ReadResult result =
                database_reader::read_database(effective, connection_,
                                               {.iter_batches = true,
                                                .batch_size = engine_class().batch_size,
                                                .execute_options = nullptr,
                                                .dialect = dialect()});
            // Asking for iter_batches is what makes the stream the expected alternative; std::get
            // throws std::bad_variant_access if the result holds another one.
            return std::get<std::unique_ptr<data::BatchStream>>(std::move(result));
        },
        *this, query, limit);
}

// Failures are reported through the Reporter's error instead of being thrown, PathRefused
// excepted, so callers must look at error before using the data. The connection must be owned by a
// shared_ptr, or shared_from_this throws std::bad_weak_ptr.
core::Reporter Connection::execute_query(std::string_view query, std::optional<std::int64_t> limit,
                                         std::optional<std::int64_t> query_id) {
    if (query.empty()) {
        core::Reporter report(shared_from_this());
        report.error = "Empty query";
        return report;
    }
    // exec passes this text through apply_limit a second time with the same limit, so the rewrite
    // also meets its own output.
    const std::string effective = apply_limit(query, limit);
    debug_log("Executing query: " + effective);
    core::Reporter report(shared_from_this(), query_id);
    try {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<data::BatchStream> stream = exec(effective, limit);
        // Measured before set_df, so the time covers the limit rewrite in exec, opening and
        // starting the read, but not set_df. The unit is seconds as a double: 250 ms gives 0.25.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        report.set_df(std::move(stream));
        report.elapsed = took.count();
    } catch (const util::PathRefused&) {
        throw;  // nothing was read: the refusal is the answer
    } catch (const std::exception& error) {
        error_log("Unexpected exception: " + std::string(error.what()));
        error_log(get_trace_string(error));
        report.set_error("Unexpected exception in code: " + std::string(error.what()));
    }
    debug_log("query finished executing");
    return report;
}

std::string Connection::check_query() const { return "SELECT 'Connection verified successfully!'"; }

nlohmann::ordered_json Connection::check() {
    core::Reporter report = execute_query(check_query());
    // Closing before the error test leaves the connection closed on both return paths; the error
    // text is kept in the report and is still readable afterwards.
    if (report.connection) report.connection->close();
    if (!report.error.empty()) {
        return {{"status", "error"}, {"message", report.error}};
    }
    return {{"status", "ok"}};
}

std::string Connection::admin_level_query() const { return "SELECT 0"; }

// An empty text makes execute_query stop at its "Empty query" branch without opening the
// connection, and get_tables then throws that text as a KnownError through listed_names. The same
// holds for views_query and get_views.
std::string Connection::tables_query(bool) const { return {}; }

std::string Connection::views_query(bool) const { return {}; }

std::string Connection::fields_query(bool, std::string_view, std::string_view) const { return {}; }

// Answers an empty list without running a query, so unlike get_tables it cannot fail.
std::vector<data::Value> Connection::get_databases(bool) { return {}; }

namespace {

// The names a catalogue listing found. A listing that could not run (a refused login, a database
// file that cannot be opened or read) is the caller's error with the engine's text, never an
// empty catalogue.
std::vector<data::Value> listed_names(core::Reporter report) {
    if (!report.error.empty()) throw util::KnownError(report.error);
    return report.flatten_data();
}

}  // namespace

std::vector<data::Value> Connection::get_tables(bool is_admin) {
    return listed_names(execute_query(tables_query(is_admin)));
}

std::vector<data::Value> Connection::get_views(bool is_admin) {
    return listed_names(execute_query(views_query(is_admin)));
}

// Returns whole rows through plain_data(), where the table and view listings flatten theirs into a
// list of names.
std::optional<Rows> Connection::get_fields(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) {
    return execute_query(fields_query(is_admin, table_name, table_type)).plain_data();
}

}  // namespace vexa::core
