/*
 * Turns requests under /auth into calls on the credential store and turns the results into JSON.
 * router() ties each path to a small handler that receives its arguments already parsed. The list
 * and info routes both read through auth_list_with_filter, so one shown item has the same shape as
 * a list entry. Refusals leave the handlers as util::HttpError: 404 for an unknown kind or a
 * missing item, 400 for an item still in use.
 */
#include "api/auth.hpp"

#include <string>

#include "api/dependencies.hpp"
#include "core/auth_base.hpp"
#include "core/connection_store.hpp"
#include "logger_conf.hpp"
#include "models/auth.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::api::auth {

namespace {

using Json = nlohmann::ordered_json;
namespace auth_base = core::auth_base;

// The shared answer of create and edit. Json is the ordered variant of the library type, so
// "status" stays ahead of "auth_key" in the output.
Json status_with_key(const std::string& key) { return {{"status", "ok"}, {"auth_key", key}}; }

// The null check has to come before the lookup result is dereferenced; an unknown kind ends as 404
// with the requested name in the message.
http::Response auth_get_options(const std::string& auth_type) {
    const auto kind = auth_base::auth_registry().get_auth_type(auth_type);
    if (!kind) throw util::HttpError(404, "Auth type '" + auth_type + "' not found.");
    return http::json_response(util::to_json(kind->get_options()));
}

// The log line is fixed text and leaves out the submitted values. The client learns the key of the
// new item only from this answer.
http::Response auth_new(const models::NewAuthData& item) {
    debug_log("Create new auth data");
    return http::json_response(status_with_key(auth_base::store_new(item.to_params())));
}

// The row to change is chosen by auth_id alone, and the answer carries the key that store_edit
// returns, so a client should go on with that one.
http::Response auth_edit(std::int64_t auth_id, const models::AuthDataParams& item) {
    const std::string key = auth_base::store_edit(item, {.item_id = auth_id});
    return http::json_response(status_with_key(key));
}

// The count comes first because the refusal must leave the row untouched: with one connection
// using the item the request ends as 400 and delete_ is not reached.
http::Response auth_delete(std::int64_t auth_id) {
    if (core::connection_store::count_using_credential(auth_id) > 0) {
        // The message tells the user, in Russian, that the item cannot be deleted because
        // connections are linked to it.
        throw util::HttpError(400, "Не могу удалить - есть связанные соединения");
    }
    // The trailing underscore is needed because delete is a C++ keyword.
    auth_base::delete_(auth_id);
    return http::json_response({{"status", "ok"}});
}

http::Response auth_list(http::Args&) { return http::json_response(auth_list_with_filter()); }

// Answers with the entry itself, not an array of one. An item that cannot be read is left out by
// auth_list_with_filter, so it ends as 404 here too.
http::Response auth_info(std::int64_t auth_id) {
    const auto entries = auth_list_with_filter(auth_id);
    // The item may have gone since its key was resolved.
    if (entries.empty()) throw util::HttpError(404, "Auth data not found");
    return http::json_response(entries.front());
}

// Unnamed items that no connection uses. The default items of the kinds that store nothing
// ("none") stay: every connection without an item of its own logs in with them.
http::Response auth_clean(http::Args&) {
    const auto orphans = auth_base::unused_unnamed();
    const auto& registry = auth_base::auth_registry();
    for (const Json& row : orphans) {
        // A key that is not a string cannot be looked up as a kind, so such a row skips the
        // default-kind test and is erased. Each row must hold "auth_key" and "auth_id", since
        // operator[] on a const object cannot add a missing member.
        const Json& key = row["auth_key"];
        if (key.is_string() && registry.is_default_kind(key.get<std::string>())) continue;
        debug_log("Erasing : " + (key.is_string() ? key.get<std::string>() : key.dump()));
        // By row id: a key is not unique in the table, and another row bearing it may be used.
        auth_base::delete_(row["auth_id"].get<std::int64_t>());
    }
    // The body is a JSON null; the number of erased items is not reported.
    return http::json_response(nullptr);
}

}  // namespace

// Ids are fetched first and each item is then loaded on its own, so the result can be shorter than
// the id list. With ids 4, 7 and 9, where 7 cannot be read and 9 was deleted after the ids were
// fetched, only the entry for 4 comes back.
std::vector<Json> auth_list_with_filter(std::optional<std::int64_t> auth_id) {
    std::vector<Json> entries;
    for (const std::int64_t id : auth_base::list_ids(auth_id)) {
        std::optional<models::AuthDataItem> item;
        try {
            item = auth_base::load({.item_id = id}, /*for_ui=*/true);
        } catch (const util::Cancelled&) {
            // Cancellation has to end the whole listing. Handlers are tried in order, so this one
            // stands before the general one, which would take a cancellation derived from
            // std::exception for an unreadable item and carry on.
            throw;
        } catch (const std::exception& error) {
            // A stored item that cannot be read fails alone; the others are listed.
            error_log("The stored credential " + std::to_string(id) +
                      " cannot be listed: " + std::string(error.what()));
            continue;
        }
        if (!item) continue;  // deleted in the meantime
        Json entry = util::to_json(*item);
        Json connections = Json::array();
        // This lookup is outside the try block, so a failure here ends the listing instead of
        // dropping one item. Just two fields are copied, which keeps the other connection data out
        // of the answer.
        for (const Json& conn : core::connection_store::list_using_credential(id)) {
            connections.push_back(
                {{"name", conn["name"]}, {"connection_key", conn["connection_key"]}});
        }
        entry["connections"] = std::move(connections);
        entries.push_back(std::move(entry));
    }
    return entries;
}

http::RouteTable router() {
    http::RouteTable table("/auth", {"auth"});
    // Bound by reference here, but the [=] lambdas below copy the parameter object, so the
    // returned table does not depend on the locals of this function.
    const auto& auth_id = dependencies::auth_key_dep();
    const auto auth_type = http::query<std::string>("auth_type");
    table.add({.method = "GET",
               .path = "/get_options",
               .name = "auth_get_options",
               .handler = [=](http::Args& a) { return auth_get_options(a[auth_type]); },
               .params = {auth_type},
               .summary = "List options description"});
    const auto new_item = http::body<models::NewAuthData>("item");
    table.add({.method = "POST",
               .path = "/new",
               .name = "auth_new",
               .handler = [=](http::Args& a) { return auth_new(a[new_item]); },
               .params = {new_item},
               .summary = "Create auth data"});
    const auto item = http::body<models::AuthDataParams>("item");
    table.add({.method = "POST",
               .path = "/edit",
               .name = "auth_edit",
               .handler = [=](http::Args& a) { return auth_edit(a[auth_id], a[item]); },
               .params = {auth_id, item},
               .summary = "Modify auth data"});
    table.add({.method = "GET",
               .path = "/delete",
               .name = "auth_delete",
               .handler = [=](http::Args& a) { return auth_delete(a[auth_id]); },
               .params = {auth_id},
               .summary = "Delete auth data"});
    // auth_list and auth_clean already take http::Args&, so they serve as handlers directly and
    // need no lambda or params.
    table.add({.method = "GET",
               .path = "/list",
               .name = "auth_list",
               .handler = auth_list,
               .summary = "List stored auth data"});
    table.add({.method = "GET",
               .path = "/info",
               .name = "auth_info",
               .handler = [=](http::Args& a) { return auth_info(a[auth_id]); },
               .params = {auth_id},
               .summary = "Info about stored auth data"});
    table.add({.method = "GET",
               .path = "/clear",
               .name = "auth_clean",
               .handler = auth_clean,
               .summary = "Clear orphan auth data"});
    return table;
}

}  // namespace vexa::api::auth
