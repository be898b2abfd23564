/*
 * The add and edit routes pass the body through to_record(), which turns the exported form of a
 * variable into a row and its query_key into a query id, and then give that row to the store. Edit
 * and delete receive the id of the variable, already looked up from its name by the request
 * dependency. Listing and showing build their answers straight from what the catalogue returns.
 */
#include "api/user_var.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/user_var.hpp"
#include "catalogue/user_var_store.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"

namespace vexa::api::user_var {

namespace {

namespace store = catalogue::user_var_store;
using Json = nlohmann::ordered_json;

Json status_ok() { return {{"status", "ok"}}; }

http::Response var_new(const models::UserVarExport& variable) {
    debug_log("New variable");
    // Tested first so that a taken name gets a plain 400 before the query is looked up or anything
    // is written.
    if (store::get_var_id(variable.name)) throw util::HttpError(400, "Name already exists");
    // Built once, so the record in the log is the very one that is stored.
    const Json record = to_record(variable);
    debug_log(record);
    store::add(record);
    return http::json_response(status_ok());
}

// The query parameter `name` chooses the row, and the body's name goes into the record, so the two
// may differ: ?name=a with a body named b passes the id of a together with a record named b.
http::Response var_edit(std::int64_t var_id, const models::UserVarExport& variable) {
    return log_params(
        "var_edit",
        [&] {
            // A null query_id keeps the stored binding: an edit never unbinds.
            store::update(var_id, to_record(variable));
            return http::json_response(status_ok());
        },
        log_kw("var_id", var_id), log_kw("var", variable));
}

http::Response var_delete(std::int64_t var_id) {
    return log_params(
        "var_delete",
        [&] {
            // The trailing underscore is needed because delete is a C++ keyword.
            store::delete_(var_id);
            return http::json_response(status_ok());
        },
        log_kw("var_id", var_id));
}

http::Response var_list(http::Args&) {
    // Starts as an array so that an empty catalogue answers [] and not null. The rows keep the
    // order in which the store lists them.
    Json rows = Json::array();
    for (sqlite::Row& row : store::list_with_queries()) rows.push_back(std::move(row));
    return http::json_response(rows);
}

http::Response var_calculate(const std::string& s) {
    return http::json_response({{"status", "ok"}, {"data", catalogue::user_var::calculate(s)}});
}

}  // namespace

// Stands outside the unnamed namespace because the header declares it for other callers too. It
// reads the query catalogue but stores nothing.
Json to_record(const models::UserVarExport& variable) {
    // A query_key that finds no saved query raises no error here: the optional stays empty and the
    // row gets a null query_id. A key whose query has id 7 gives 7.
    const std::optional<std::int64_t> query_id =
        catalogue::query_store::get_query_id({.key = variable.query_key});
    // Both arms of the conditional are wrapped in Json because an integer and nullptr have no
    // common type.
    return {{"name", variable.name},
            {"is_string", variable.is_string},
            {"val", variable.val},
            {"query_id", query_id ? Json(*query_id) : Json(nullptr)}};
}

http::RouteTable router() {
    http::RouteTable table("/variable", {"variable"});
    // The descriptor yields the id found for the name, not the name itself, which is why the
    // handlers take an integer.
    const auto& var_id = dependencies::var_name_dep();
    const auto body = http::body<models::UserVarExport>("var");

    table.add({.method = "POST",
               .path = "/add",
               .name = "var_new",
               .handler = [=](http::Args& a) { return var_new(a[body]); },
               .params = {body},
               .summary = "Create new variable"});
    table.add({.method = "POST",
               .path = "/edit",
               .name = "var_edit",
               .handler = [=](http::Args& a) { return var_edit(a[var_id], a[body]); },
               .params = {var_id, body},
               .summary = "Edit variable"});
    table.add({.method = "GET",
               .path = "/delete",
               .name = "var_delete",
               .handler = [=](http::Args& a) { return var_delete(a[var_id]); },
               .params = {var_id},
               .summary = "Delete variable"});
    table.add({.method = "GET",
               .path = "/list",
               .name = "var_list",
               .handler = var_list,
               .summary = "Get variable list"});
    const auto text = http::query<std::string>("s");
    table.add({.method = "GET",
               .path = "/show",
               .name = "var_calculate",
               .handler = [=](http::Args& a) { return var_calculate(a[text]); },
               .params = {text},
               .summary = "Show string with variable substituted for its values"});
    return table;
}

}  // namespace vexa::api::user_var
