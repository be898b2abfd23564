#include "api/user_var.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger_conf.hpp"
#include "models/query.hpp"
#include "models/user_var.hpp"
#include "state_database.hpp"
#include "util/error.hpp"

namespace vexa::api::user_var {

namespace {

using Json = nlohmann::ordered_json;

Json status_ok() { return {{"status", "ok"}}; }

http::Response var_new(http::Args& args) {
    debug_log("New variable");
    const auto& variable = args.get<models::UserVarExport>("var");
    if (models::user_var::get_var_id(variable.name))
        throw util::HttpError(400, "Name already exists");
    const Json record = to_record(variable);
    debug_log(record);
    (void)state_db()->add_record("user_var", record);
    return http::json_response(status_ok());
}

http::Response var_edit(http::Args& args) {
    const auto var_id = args.get<std::int64_t>("var_id");
    const auto& variable = args.get<models::UserVarExport>("var");
    return log_params(
        "var_edit",
        [&] {
            // A null query_id keeps the stored binding: an edit never unbinds.
            state_db()->update_record("user_var", to_record(variable), "var_id", var_id);
            return http::json_response(status_ok());
        },
        log_kw("var_id", var_id), log_kw("var", variable));
}

http::Response var_delete(http::Args& args) {
    const auto var_id = args.get<std::int64_t>("var_id");
    return log_params(
        "var_delete",
        [&] {
            state_db()->exec("DELETE FROM user_var WHERE var_id=:var_id", {{"var_id", var_id}});
            return http::json_response(status_ok());
        },
        log_kw("var_id", var_id));
}

http::Response var_list(http::Args&) {
    Json rows = Json::array();
    for (sqlite::Row& row : state_db()->execute(
             "SELECT v.name, v.is_string, v.val, q.name AS query_name FROM user_var v "
             "LEFT JOIN queries q ON v.query_id = q.query_id"))
        rows.push_back(std::move(row));
    return http::json_response(rows);
}

http::Response var_calculate(http::Args& args) {
    return http::json_response(
        {{"status", "ok"}, {"data", models::user_var::calculate(args.get<std::string>("s"))}});
}

}  // namespace

Json to_record(const models::UserVarExport& variable) {
    const std::optional<std::int64_t> query_id =
        models::query::get_query_id({.key = variable.query_key});
    return {{"name", variable.name},
            {"is_string", variable.is_string},
            {"val", variable.val},
            {"query_id", query_id ? Json(*query_id) : Json(nullptr)}};
}

const std::shared_ptr<const http::Dependency>& var_name_dep() {
    static const auto dep =
        http::dependency("var_name_dep", {http::query<std::string>("name")}, [](http::Args& args) {
            const std::string& name = args.get<std::string>("name");
            const std::optional<std::int64_t> id = models::user_var::get_var_id(name);
            if (id) return *id;
            info_log("Variable not found for " + name);
            throw util::HttpError(404, "Variable not found");
        });
    return dep;
}

http::RouteTable router() {
    http::RouteTable table("/variable", {"variable"});
    const http::Param var_id = http::depends("var_id", var_name_dep());
    const http::Param body = http::body<models::UserVarExport>("var");

    table.add("POST", "/add", "var_new", var_new, "Create new variable", {body});
    table.add("POST", "/edit", "var_edit", var_edit, "Edit variable", {var_id, body});
    table.add("GET", "/delete", "var_delete", var_delete, "Delete variable", {var_id});
    table.add("GET", "/list", "var_list", var_list, "Get variable list");
    table.add("GET", "/show", "var_calculate", var_calculate,
              "Show string with variable substituted for its values",
              {http::query<std::string>("s")});
    return table;
}

}  // namespace vexa::api::user_var
