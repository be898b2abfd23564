#include "api/query.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.hpp"
#include "core/common.hpp"
#include "core/connection.hpp"
#include "core/roles.hpp"
#include "http/writer_answer.hpp"
#include "logger_conf.hpp"
#include "models/connection.hpp"
#include "models/export.hpp"
#include "models/query.hpp"
#include "models/reporting.hpp"
#include "sqlengines/vaz.hpp"
#include "state_database.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"
#include "vexa_config.hpp"

namespace vexa::api::query {

namespace {

namespace catalogue = models::query;
using Json = nlohmann::ordered_json;
using Filters = std::optional<std::vector<models::CommonFilter>>;

// The bytes of a streamed result handed to the server at a time.
constexpr std::size_t k_answer_piece = 1 << 20;

Json status_ok() { return {{"status", "ok"}}; }

[[noreturn]] void query_not_found() { throw util::HttpError(404, "Query not found"); }

void require_role_access(std::int64_t connection_id) {
    if (!core::roles::check_role_access({.connection_id = connection_id}))
        throw util::HttpError(403, "Access denied by role");
}

Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The connection columns of the list and info rows; null when the connection is gone.
constexpr const char* k_connection_join =
    " FROM queries q LEFT JOIN connections c ON q.connection_id = c.connection_id";

// allow_write of a list or info row: the role check for the engine of its connection.
bool allow_write(const sqlite::Row& row) {
    const sqlite::Value& engine = row.value("engine", sqlite::Value());
    return core::roles::check_role_access(
        {.connection_engine =
             engine.is_string() ? std::optional(engine.get<std::string>()) : std::nullopt});
}

http::Response query_new(http::Args& args) {
    debug_log("New query");
    const auto& item = args.get<models::NewQuery>("query");
    const std::int64_t connection_id = dependencies::get_connection_id(item.connection_key);
    require_role_access(connection_id);
    if (const std::optional<models::Query> existing = catalogue::get_query({.name = item.name})) {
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
                   {"description", optional_json(item.description)}};
    catalogue::sign_record(record);
    debug_log(record);
    (void)state_db()->add_record("queries", record);
    return http::json_response({{"status", "ok"}, {"query_key", key}});
}

http::Response query_edit(http::Args& args) {
    const auto& query_key = args.get<std::string>("query_key");
    const auto& params = args.get<models::QueryParams>("params");
    return log_params(
        "query_edit",
        [&] {
            const std::optional<models::Query> stored = catalogue::get_query({.key = query_key});
            if (!stored) query_not_found();
            Json record = {{"name", optional_json(params.name)},
                           {"query", optional_json(params.query)},
                           {"query_key", optional_json(params.query_key)},
                           {"description", optional_json(params.description)}};
            std::int64_t connection_id = stored->connection_id;
            if (params.connection_key && !params.connection_key->empty()) {
                connection_id = dependencies::get_connection_id(*params.connection_key);
                record["connection_id"] = connection_id;
            }
            if (params.query && !params.query->empty()) {
                require_role_access(connection_id);
                catalogue::sign_record(record);
            }
            // A body without any field to set changes nothing (an UPDATE needs an assignment).
            bool changes = false;
            for (const auto& [name, value] : record.items()) changes = changes || !value.is_null();
            if (changes) state_db()->update_record("queries", record, "query_id", stored->query_id);
            return http::json_response(status_ok());
        },
        log_kw("query_key", query_key), log_kw("params", params));
}

http::Response query_get_fields(http::Args& args) {
    return http::json_response(catalogue::get_fields(args.get<std::int64_t>("query_id")));
}

http::Response query_delete(http::Args& args) {
    const auto query_id = args.get<std::int64_t>("query_id");
    return log_params(
        "query_delete",
        [&] {
            const sqlite::Params id = {{"query_id", query_id}};
            state_db()->exec("DELETE FROM queries WHERE query_id=:query_id", id);
            state_db()->exec("DELETE FROM fields WHERE query_id=:query_id", id);
            return http::json_response(status_ok());
        },
        log_kw("query_id", query_id));
}

http::Response query_list(http::Args&) {
    Json rows = Json::array();
    for (sqlite::Row& row : state_db()->execute(
             std::string("SELECT q.name, q.query_key, q.query, c.name AS connection_name, "
                         "c.connection_key, q.description, q.author, c.engine") +
             k_connection_join)) {
        row["allow_write"] = allow_write(row);
        rows.push_back(std::move(row));
    }
    return http::json_response(rows);
}

http::Response query_info(http::Args& args) {
    std::vector<sqlite::Row> rows = state_db()->execute(
        std::string("SELECT q.name, q.query_key, q.query, q.description, q.author, "
                    "q.author_pub, q.author_sign, q.query_sign, c.name AS connection_name, "
                    "c.connection_key, c.engine") +
            k_connection_join + " WHERE q.query_key = :query_key",
        {{"query_key", args.get<std::string>("query_key")}});
    if (rows.empty()) query_not_found();
    sqlite::Row& row = rows.front();
    row["allow_write"] = allow_write(row);
    row["signature_valid"] = catalogue::check_signature(row);
    return http::json_response(row);
}

http::Response query_execute(http::Args& args) {
    const auto query_id = args.get<std::int64_t>("query_id");
    const auto limit = args.get<std::int64_t>("limit");
    const auto& common_filter = args.get<Filters>("common_filter");
    return log_params(
        "query_execute",
        [&] {
            models::Reporter report = catalogue::execute_query(
                query_id, limit, common_filter.value_or(std::vector<models::CommonFilter>{}));
            if (!report.streamer) {
                return http::Response::json(
                    core::MyORJSONResponse::render(util::to_json(report.report())));
            }
            http::Response response = http::writer_answer(std::move(report).answer());
            // Pieces of this size keep the producing thread busy while the server writes the
            // last one: with small pieces the hand-over between threads costs more than the
            // formatting itself.
            response.stream = http::gather_chunks(std::move(response.stream), k_answer_piece);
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

http::Response export_data(http::Args& args) {
    const auto& query = args.get<models::Query>("query");
    const auto fmt = args.get<models::ExportFormat>("fmt");
    const std::string default_name = query.name + "." + util::to_json(fmt).get<std::string>();
    const std::string target =
        models::validate_export_path(args.get<std::string>("path"), default_name);
    catalogue::ExecResult result = catalogue::exec(query.query_id, 0);
    if (result.error) throw util::HttpError(400, *result.error);
    // The engine stays open while its result is read, and is closed also when writing fails.
    struct Closer {
        std::shared_ptr<core::Connection> connection;
        ~Closer() {
            if (!connection) return;
            try {
                connection->close();
            } catch (const std::exception& error) {
                error_log(std::string("closing after export: ") + error.what());
            }
        }
    } closer{result.connection};
    models::do_export(std::move(result.df), target, fmt);
    return http::json_response(status_ok());
}

constexpr const char* k_execute_description =
    "Execute query\n"
    "- **query_key**: query key\n"
    "- **limit**:\n"
    "- **common_filter**: apply filter to result";

}  // namespace

std::int64_t get_query_id(const std::string& key) {
    const std::optional<std::int64_t> id = catalogue::get_query_id({.key = key});
    if (id) return *id;
    info_log("Query not found for " + key);
    query_not_found();
}

const std::shared_ptr<const http::Dependency>& query_key_dep() {
    static const auto dep = http::dependency(
        "query_key_dep", {http::query<std::string>("query_key")},
        [](http::Args& args) { return get_query_id(args.get<std::string>("query_key")); });
    return dep;
}

const std::shared_ptr<const http::Dependency>& query_obj_dep() {
    static const auto dep = http::dependency(
        "query_obj_dep", {http::query<std::string>("query_key")}, [](http::Args& args) {
            const std::string& key = args.get<std::string>("query_key");
            std::optional<models::Query> query = catalogue::get_query({.key = key});
            if (query) return std::move(*query);
            info_log("Query not found for " + key);
            query_not_found();
        });
    return dep;
}

http::RouteTable router() {
    http::RouteTable table("/query", {"query"});
    const http::Param query_id = http::depends("query_id", query_key_dep());
    const http::Param query_key = http::query<std::string>("query_key");

    table.add("POST", "/add", "query_new", query_new, "Create new query",
              {http::body<models::NewQuery>("query")});
    table.add("POST", "/edit", "query_edit", query_edit, "Edit query",
              {query_key, http::body<models::QueryParams>("params")});
    table.add("GET", "/get_fields", "query_get_fields", query_get_fields, "List Fields",
              {query_id});
    table.add("GET", "/delete", "query_delete", query_delete, "Delete query", {query_id});
    table.add("GET", "/list", "query_list", query_list, "Get query list");
    table.add("GET", "/info", "query_info", query_info, "Get single query info", {query_key});
    table.add("POST", "/execute", "query_execute", query_execute, "execute query",
              {query_id, http::query<std::int64_t>("limit", settings()->query_max_rows),
               http::body<Filters>("common_filter", std::nullopt)},
              {}, k_execute_description, http::response_model<models::Report>());
    table.add("GET", "/clear_context", "clear_context", clear_context,
              "Force to clear memory busy with vaz queries results");
    table.add("GET", "/export_data", "export_data", export_data, "Export query execution result",
              {http::depends("query", query_obj_dep()), http::query<std::string>("path"),
               http::query<models::ExportFormat>("fmt", models::ExportFormat::csv)});
    return table;
}

}  // namespace vexa::api::query
