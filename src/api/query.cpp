/*
 * Keeps named queries on stored connections, runs and exports them, and reports what they depend
 * on. Creating a query, or giving it new text, passes a role check on its connection and then a
 * signing step before the store is written; the info route reports whether that signature holds. A
 * run answers either with a report rendered whole or with a stream, depending on what the engine
 * returned. The handlers share no state of their own, so the store is what connects saving a query
 * with running it later.
 */
#include "api/query.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.hpp"
#include "catalogue/export.hpp"
#include "catalogue/query.hpp"
#include "catalogue/query_removal.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/roles.hpp"
#include "catalogue/structure.hpp"
#include "core/common.hpp"
#include "core/connection.hpp"
#include "core/reporting.hpp"
#include "http/writer_answer.hpp"
#include "logger_conf.hpp"
#include "models/connection.hpp"
#include "sqlengines/vaz.hpp"
#include "state_database.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"
#include "vexa_config.hpp"

namespace vexa::api::query {

namespace {

namespace queries = catalogue::query;
namespace store = catalogue::query_store;
using Json = nlohmann::ordered_json;
using Filters = std::optional<std::vector<models::CommonFilter>>;

// The bytes of a streamed result handed to the server at a time.
constexpr std::size_t k_answer_piece = 1 << 20;

Json status_ok() { return {{"status", "ok"}}; }

// Marked noreturn because the callers dereference their optional right after the test; control
// cannot come back from here with an empty one.
[[noreturn]] void query_not_found() { throw util::HttpError(404, "Query not found"); }

// Throws instead of returning a flag, so a denied caller gets no further in the handler. It
// therefore has to stand before the record is signed or stored.
void require_role_access(std::int64_t connection_id) {
    if (!catalogue::roles::check_role_access({.connection_id = connection_id}))
        throw util::HttpError(403, "Access denied by role");
}

// allow_write of a list or info row: the role check for the engine of its connection.
bool allow_write(const sqlite::Row& row) {
    // An engine that is absent or not text, such as null, is passed on as no engine, and the role
    // check decides on that basis.
    const sqlite::Value& engine = row.value("engine", sqlite::Value());
    return catalogue::roles::check_role_access(
        {.connection_engine =
             engine.is_string() ? std::optional(engine.get<std::string>()) : std::nullopt});
}

http::Response query_new(const models::NewQuery& item) {
    debug_log("New query");
    const std::int64_t connection_id = dependencies::get_connection_id(item.connection_key);
    // Comes before the name lookup, so a caller without the role is not told whether a name is
    // taken.
    require_role_access(connection_id);
    // The lookup is by name alone, so a name used on one connection is refused on another too. The
    // existing query's key is returned to let the caller go on with that query.
    if (const std::optional<models::Query> existing = store::get_query({.name = item.name})) {
        return http::json_response({{"status", "error"},
                                    {"message", "Query " + item.name + " already exists"},
                                    {"query_key", existing->query_key}});
    }
    if (item.name.find('@') != std::string::npos) {
        return http::json_response(
            {{"status", "error"}, {"message", "Variables are not allowed in query name"}});
    }
    const std::string key = util::uuid1();
    Json record = {{"connection_id", connection_id},
                   {"query_key", key},
                   {"name", item.name},
                   {"query", item.query},
                   {"description", util::to_json(item.description)}};
    // Works on the record in place, so it stands after the fields are filled and before the record
    // is stored.
    queries::sign_record(record);
    debug_log(record);
    store::add(record);
    return http::json_response({{"status", "ok"}, {"query_key", key}});
}

http::Response query_edit(const std::string& query_key, const models::QueryParams& params) {
    return log_params(
        "query_edit",
        [&] {
            // Edits address the query by its key, but the update needs the numeric id and the role
            // check may need the stored connection, so the row is read first.
            const std::optional<models::Query> stored = store::get_query({.key = query_key});
            if (!stored) query_not_found();
            Json record = {{"name", util::to_json(params.name)},
                           {"query", util::to_json(params.query)},
                           {"query_key", util::to_json(params.query_key)},
                           {"description", util::to_json(params.description)}};
            // Starts from the stored connection, so the role check below has one to test even if
            // the body names none. A connection named in the body takes its place, and the check
            // then applies to the new one.
            std::int64_t connection_id = stored->connection_id;
            if (params.connection_key && !params.connection_key->empty()) {
                connection_id = dependencies::get_connection_id(*params.connection_key);
                record["connection_id"] = connection_id;
            }
            // New text needs the role and a fresh signature. A body with only a new description
            // goes straight to the update, and its record carries no signature. An empty text is
            // treated like an absent one.
            if (params.query && !params.query->empty()) {
                require_role_access(connection_id);
                queries::sign_record(record);
            }
            // A body without any field to set changes nothing.
            store::update(stored->query_id, record);
            return http::json_response(status_ok());
        },
        log_kw("query_key", query_key), log_kw("params", params));
}

http::Response query_get_fields(std::int64_t query_id) {
    return http::json_response(queries::get_fields(query_id));
}

http::Response query_delete(std::int64_t query_id) {
    return log_params(
        "query_delete",
        [&] {
            catalogue::query_removal::remove_query(query_id);
            return http::json_response(status_ok());
        },
        log_kw("query_id", query_id));
}

http::Response query_list(http::Args&) {
    Json rows = Json::array();
    for (sqlite::Row& row : store::list_with_connections()) {
        // Worked out anew for each row at every request, so a change of roles shows in the next
        // listing. It must be set before the row is moved into the array.
        row["allow_write"] = allow_write(row);
        rows.push_back(std::move(row));
    }
    return http::json_response(rows);
}

http::Response query_info(const std::string& query_key) {
    // Reads the query together with its connection's columns, because allow_write needs the engine
    // and the saved query alone is tied to a connection only by id.
    std::optional<sqlite::Row> found = store::info_with_connection(query_key);
    if (!found) query_not_found();
    sqlite::Row& row = *found;
    row["allow_write"] = allow_write(row);
    // The result is reported and not enforced here: a query whose signature does not hold is still
    // described, with this member telling the caller so.
    row["signature_valid"] = queries::check_signature(row);
    return http::json_response(row);
}

http::Response query_execute(const models::Query& query, std::int64_t limit,
                             const Filters& common_filter) {
    // The saved query is read once, by the dependency, and handed to the run as it is.
    const std::int64_t query_id = query.query_id;
    return log_params(
        "query_execute",
        [&] {
            // A request without filters is run with an empty list, so the run does not have to
            // tell the two apart.
            core::Reporter report = queries::execute_query(
                query, limit, common_filter.value_or(std::vector<models::CommonFilter>{}));
            // Without a streamer the report is complete in memory and is rendered at once.
            // Otherwise the rows leave as a stream, gathered into pieces of 1 << 20 = 1048576
            // bytes.
            if (!report.streamer) {
                return http::Response::json(
                    core::DataJsonAnswer::render(util::to_json(report.report())));
            }
            // The report gives up its contents here and must not be used afterwards.
            http::Response response = http::writer_answer(std::move(report).answer());
            // Pieces of this size keep the producing thread busy while the server writes the
            // last one: with small pieces the hand-over between threads costs more than the
            // formatting itself.
            response.stream = http::gather_chunks(std::move(response.stream), k_answer_piece);
            // The logged call ends here, while the server has yet to write the stream; what is
            // produced after this point falls outside it.
            return response;
        },
        log_kw("query_id", query_id), log_kw("limit", limit),
        log_kw("common_filter", common_filter));
}

http::Response clear_context(http::Args&) {
    // Results of saved queries live in tables of the runs' own connections, which go with the
    // runs; the context holds no data objects of ours to release, so the names are answered.
    Json tables = Json::array();
    for (const std::string& name : sqlengines::EngineConnectionVAZ::get_registered_tables())
        tables.push_back(name);
    return http::json_response({{"status", "ok"}, {"tables", tables}});
}

http::Response export_data(const models::Query& query, const std::string& path,
                           models::ExportFormat fmt) {
    // The format's JSON text becomes the extension: a query named "sales" exported as csv gets the
    // default name "sales.csv".
    const std::string default_name = query.name + "." + util::to_json(fmt).get<std::string>();
    // Settled before the query runs, so a path that is turned down costs no execution.
    const std::string target = catalogue::validate_export_path(path, default_name);
    queries::ExecResult result = queries::exec(query.query_id, 0);
    // A failed run is reported in the result and not by an exception, so it has to be tested
    // before the result is moved into the export; the caller gets the engine's message with status
    // 400.
    if (result.error) throw util::HttpError(400, *result.error);
    queries::export_result(std::move(result), target, fmt);
    return http::json_response(status_ok());
}

http::Response model_structure(const std::string& query_key, bool look_up, bool look_down) {
    // The walk starts from a name while the request carries a key, so the query is loaded to
    // translate one into the other.
    const std::optional<models::Query> query = store::get_query({.key = query_key});
    if (!query) query_not_found();
    // One walk for both directions: what both meet is listed once.
    catalogue::WalkStructure walk;
    // The starting query is added separately for each direction, so neither block depends on the
    // other having run. With both flags false nothing is added, and the answer of the empty walk
    // is returned.
    if (look_down) {
        walk.add_source_by_name(query->name);
        walk.iterate_down();
    }
    if (look_up) {
        walk.add_source_by_name(query->name);
        // A query text that cannot be parsed is answered as the request's error with the parser's
        // message. Other exceptions pass through unchanged.
        try {
            walk.iterate_up();
        } catch (const catalogue::ParseError& error) {
            throw util::HttpError(400, error.what());
        }
    }
    Json answer = walk.answer();
    debug_log(answer);
    return http::json_response(answer);
}

// The adjacent literals join into one string. The line breaks inside them matter, because each
// Markdown bullet has to begin on its own line.
constexpr const char* k_execute_description =
    "Execute query\n"
    "- **query_key**: query key\n"
    "- **limit**:\n"
    "- **common_filter**: apply filter to result";

}  // namespace

http::RouteTable router() {
    http::RouteTable table("/query", {"query"});
    // The saved query reaches the handlers in three forms. Those that need just the row's number
    // take query_id; edit, info and lineage take the key as text and load the row themselves;
    // execution and export take the whole record through the query dependency further down.
    const auto& query_id = dependencies::query_key_dep();
    const auto query_key = http::query<std::string>("query_key");

    const auto item = http::body<models::NewQuery>("query");
    table.add({.method = "POST",
               .path = "/add",
               .name = "query_new",
               .handler = [=](http::Args& a) { return query_new(a[item]); },
               .params = {item},
               .summary = "Create new query"});
    const auto params = http::body<models::QueryParams>("params");
    table.add({.method = "POST",
               .path = "/edit",
               .name = "query_edit",
               .handler = [=](http::Args& a) { return query_edit(a[query_key], a[params]); },
               .params = {query_key, params},
               .summary = "Edit query"});
    table.add({.method = "GET",
               .path = "/get_fields",
               .name = "query_get_fields",
               .handler = [=](http::Args& a) { return query_get_fields(a[query_id]); },
               .params = {query_id},
               .summary = "List Fields"});
    table.add({.method = "GET",
               .path = "/delete",
               .name = "query_delete",
               .handler = [=](http::Args& a) { return query_delete(a[query_id]); },
               .params = {query_id},
               .summary = "Delete query"});
    // This handler needs nothing from the request, so the function is registered directly and no
    // parameters are declared.
    table.add({.method = "GET",
               .path = "/list",
               .name = "query_list",
               .handler = query_list,
               .summary = "Get query list"});
    table.add({.method = "GET",
               .path = "/info",
               .name = "query_info",
               .handler = [=](http::Args& a) { return query_info(a[query_key]); },
               .params = {query_key},
               .summary = "Get single query info"});
    const auto& query = dependencies::query_obj_dep();
    // The default is read from the settings while the table is being built. A later change of
    // query_max_rows does not reach this route until router() is called again.
    const auto limit = http::query<std::int64_t>("limit", settings()->query_max_rows);
    const auto common_filter = http::body<Filters>("common_filter", std::nullopt);
    table.add(
        {.method = "POST",
         .path = "/execute",
         .name = "query_execute",
         .handler =
             [=](http::Args& a) { return query_execute(a[query], a[limit], a[common_filter]); },
         .params = {query, limit, common_filter},
         .summary = "execute query",
         .description = k_execute_description,
         .response_model = http::response_model<models::Report>()});
    table.add({.method = "GET",
               .path = "/clear_context",
               .name = "clear_context",
               .handler = clear_context,
               .summary = "Force to clear memory busy with vaz queries results"});
    const auto path = http::query<std::string>("path");
    // Without fmt the export is csv, which also decides the extension of the default file name.
    const auto fmt = http::query<models::ExportFormat>("fmt", models::ExportFormat::csv);
    table.add({.method = "GET",
               .path = "/export_data",
               .name = "export_data",
               .handler = [=](http::Args& a) { return export_data(a[query], a[path], a[fmt]); },
               .params = {query, path, fmt},
               .summary = "Export query execution result"});
    // By default only the downward direction is walked. Passing look_up=true&look_down=false gives
    // just the upward one, and setting both merges them into one answer.
    const auto look_up = http::query<bool>("look_up", false);
    const auto look_down = http::query<bool>("look_down", true);
    table.add(
        {.method = "GET",
         .path = "/get_lineage",
         .name = "model_structure",
         .handler =
             [=](http::Args& a) { return model_structure(a[query_key], a[look_up], a[look_down]); },
         .params = {query_key, look_up, look_down},
         .summary = "get query dependencies"});
    return table;
}

}  // namespace vexa::api::query
