/*
 * Serves the /model routes, which create, change, describe and remove data models with their
 * sources and links, and carry models and queries between installations. router() ties each route
 * to its parameters; a handler receives the values already read, calls the catalogue stores and
 * answers JSON. The handlers keep nothing themselves: what they share is the catalogue and the
 * cache of cubes served over XMLA. Source, link and delete handlers drop the cube of the one model
 * concerned, while import and wipe clear the cache as a whole. Refused requests leave as
 * exceptions, mostly HttpError.
 */
#include "api/data_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.hpp"
#include "api/interchange_file.hpp"
#include "catalogue/catalogue_exchange.hpp"
#include "catalogue/data_model.hpp"
#include "catalogue/data_model_store.hpp"
#include "catalogue/interchange_file.hpp"
#include "catalogue/measure_store.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/structure.hpp"
#include "logger_conf.hpp"
#include "models/interchange.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"
#include "xmla/endpoint.hpp"

namespace vexa::api::data_model {

namespace {

namespace store = catalogue::data_model_store;
using Json = nlohmann::ordered_json;
using Decisions = std::optional<std::vector<models::ImportConflict>>;
using Keys = std::vector<std::string>;

Json status_ok() { return {{"status", "ok"}}; }

// The model's cube is built anew on the next XMLA request for it.
void invalidate(const std::string& model_key) {
    // Model keys go with the route type local; the connection handlers pass connection for theirs,
    // so the two must not be mixed up.
    xmla::invalidate_cache(model_key, xmla::XMLARouteType::local);
}

// Taken by value because the rows are moved into the answer. Starting from Json::array() matters
// for an empty vector: the answer is then [], where a default Json would give null.
Json rows_json(std::vector<sqlite::Row> rows) {
    Json list = Json::array();
    for (sqlite::Row& row : rows) list.push_back(std::move(row));
    return list;
}

// Turns a query's name into its row id and refuses an unknown name with 400. The callers use it
// inside the argument list of the store call, so it throws before that call is made: neither the
// model nor its cube is touched by a refused request.
std::int64_t source_id(const std::string& source_name) {
    const std::optional<std::int64_t> id =
        catalogue::query_store::get_query_id({.name = source_name});
    if (!id) throw util::HttpError(400, "Source not found");
    return *id;
}

http::Response model_new(const std::string& name, bool is_olap_visible) {
    // log_params receives the work as a lambda and the arguments as named values. An argument
    // added to the handler has to be added to the log_kw list too, or the log will lack it.
    return log_params(
        "model_new",
        [&] {
            // Searched by name alone. A name in use is refused before a key is drawn and a row is
            // written.
            if (store::get_id(name, std::nullopt))
                throw util::HttpError(400, "Model already exists");
            // The key is made here and returned in the answer; the other routes name the model by
            // it, so it does not depend on the model's name.
            const std::string key = util::uuid1();
            store::add_model(name, key, is_olap_visible);
            return http::json_response({{"status", "ok"}, {"model_key", key}});
        },
        log_kw("name", name), log_kw("is_olap_visible", is_olap_visible));
}

http::Response model_edit(std::int64_t model_id, const std::optional<std::string>& name,
                          bool is_olap_visible) {
    return log_params(
        "model_edit",
        [&] {
            // An absent name reaches the store as nullopt, which keeps it distinct from an empty
            // string that was sent.
            store::edit_model(model_id, name, is_olap_visible);
            return http::json_response(status_ok());
        },
        log_kw("model_id", model_id), log_kw("name", name),
        log_kw("is_olap_visible", is_olap_visible));
}

http::Response model_delete(std::int64_t model_id) {
    return log_params(
        "model_delete",
        [&] {
            // Read first, since the key is found through the model's own row, which the next call
            // removes. It is optional: without a key there is no cube to drop.
            const std::optional<std::string> key = store::get_key(std::nullopt, model_id);
            catalogue::data_model::remove(model_id);
            // A removed model's cube must not go on serving under its key.
            if (key) invalidate(*key);
            return http::json_response(status_ok());
        },
        log_kw("model_id", model_id));
}

// Changes the cache and nothing stored. The key is used as sent, without looking up the model's
// id.
http::Response model_refresh(const std::string& model_key) {
    invalidate(model_key);
    return http::json_response(status_ok());
}

http::Response model_list(http::Args&) {
    return http::json_response(rows_json(store::list_models()));
}

// Gathers the answer from four reads: the model's own row, then its sources, links and measures by
// the same id. Only three columns of the row are passed on, so a column added to the table stays
// out of the answer until it is named here.
http::Response model_info(std::int64_t model_id) {
    // The id was resolved before the handler ran, and the model may have been removed since; the
    // empty result then becomes a 404.
    const std::optional<sqlite::Row> row = store::get_raw_record({.item_id = model_id});
    if (!row) throw util::HttpError(404, "DataModel not found");
    Json info = {{"name", row->at("name")},
                 {"model_key", row->at("model_key")},
                 {"is_olap_visible", row->at("is_olap_visible")}};
    info["sources"] = rows_json(store::list_sources(model_id));
    info["links"] = rows_json(store::list_links(model_id));
    info["measures"] = rows_json(catalogue::measure_store::list_for_model(model_id));
    return http::json_response(info);
}

// Takes the key rather than a resolved id because it needs both: the id for the store and the key
// for the cache. The source handlers below follow the same pattern.
http::Response model_add_source(const std::string& model_key, const std::string& source_name,
                                bool is_olap_visible) {
    const std::int64_t model_id = dependencies::get_model_id(model_key);
    store::put_source(model_id, source_id(source_name), is_olap_visible);
    // Comes after the write, so that a cube built from the old source list in the meantime is
    // dropped as well. If the write throws, this line is not reached and the cube stays.
    invalidate(model_key);
    return http::json_response(status_ok());
}

http::Response model_edit_source(const std::string& model_key, const std::string& source_name,
                                 bool is_olap_visible) {
    const std::int64_t model_id = dependencies::get_model_id(model_key);
    store::set_source_visibility(model_id, source_id(source_name), is_olap_visible);
    invalidate(model_key);
    return http::json_response(status_ok());
}

http::Response model_del_source(const std::string& model_key, const std::string& source_name) {
    const std::int64_t model_id = dependencies::get_model_id(model_key);
    store::remove_source(model_id, source_id(source_name));
    invalidate(model_key);
    return http::json_response(status_ok());
}

// The ends of a link with the field that joins each. The route fills it by position within braces,
// so the order of these members must match the order there: all five are strings, and a swapped
// pair would still compile.
struct LinkRequest {
    std::string model_key;
    std::string left_source_name;
    std::string left_field;
    std::string right_source_name;
    std::string right_field;
};

http::Response model_add_link(const LinkRequest& link) {
    const std::int64_t model_id = dependencies::get_model_id(link.model_key);
    // Each end is looked up here instead of through source_id, so that the message can say which
    // of the two is unknown. Both are settled before the cache or the store is touched.
    const std::optional<std::int64_t> left =
        catalogue::query_store::get_query_id({.name = link.left_source_name});
    if (!left) throw util::HttpError(400, "Left query does not exist");
    const std::optional<std::int64_t> right =
        catalogue::query_store::get_query_id({.name = link.right_source_name});
    if (!right) throw util::HttpError(400, "Right query does not exist");
    // Dropped before the write: a cube built in between is dropped by the next change.
    invalidate(link.model_key);
    const std::int64_t link_id =
        store::add_link(model_id, left, link.left_field, right, link.right_field);
    // The id is what /del_link asks for, since a link has no key of its own in these routes.
    return http::json_response({{"status", "ok"}, {"link_id", link_id}});
}

http::Response model_del_link(std::int64_t link_id) {
    // The model is found through the link, so its key has to be read while the link still exists.
    // When no key is found the cache is left alone and the delete call is made all the same.
    if (const std::optional<std::string> key = store::link_model_key(link_id)) invalidate(*key);
    store::delete_link(link_id);
    return http::json_response(status_ok());
}

// Works in three steps that must keep their order: put the starting sources into the walk, follow
// them down, then take the answer. With a model_key the walk starts from that model's sources;
// without one it starts from all sources, whether or not a model uses them.
http::Response model_structure(const std::optional<std::string>& model_key) {
    catalogue::WalkStructure walk;
    if (model_key) {
        walk.add_sources_of_model(dependencies::get_model_id(*model_key));
    } else {
        walk.add_all_sources();
    }
    walk.iterate_down();
    Json answer = walk.answer();
    debug_log(answer);
    return http::json_response(answer);
}

http::Response export_all(const Keys& models, const Keys& queries, const Keys& md_queries) {
    return http::json_response(
        util::to_json(catalogue::catalogue_exchange::export_all(models, queries, md_queries)));
}

http::Response export_file(const std::string& path, const Keys& models, const Keys& queries,
                           const Keys& md_queries) {
    // The whole document is built before export_result is called, so an export that throws leaves
    // the target file as it was.
    catalogue::export_result(catalogue::catalogue_exchange::export_all(models, queries, md_queries),
                             path);
    return http::json_response(status_ok());
}

http::Response wipe_model_and_queries(http::Args&) {
    catalogue::catalogue_exchange::wipe_all();
    // No single key will do here, as every model is gone; the cache is cleared after the wipe, so
    // cubes built while it ran go too.
    xmla::vaz_backend_cache().clear();
    return http::json_response(status_ok());
}

// Conflicts are an answer, not an exception: the caller reads the list, settles its entries and
// sends the same data again with decisions. For example, a first request without decisions that
// meets an error entry returns the list and keeps the cubes; a second one whose list has no such
// entry clears them all, since the document may touch any model.
http::Response import_all(const models::MainExport& data, const Decisions& decisions) {
    const std::vector<models::ImportConflict> conflicts =
        catalogue::catalogue_exchange::import_all(data, decisions);
    // An import stopped by a warning has not reached the models; one that failed has thrown.
    if (!models::ImportConflict::is_error_present(conflicts)) xmla::vaz_backend_cache().clear();
    return http::json_response(util::to_json(conflicts));
}

// Imports models and queries; the function of the same name in api::connection imports
// connections. The file is read and converted in full before import_all starts, so an exception
// from either step leaves the catalogue unchanged.
http::Response connection_import_file(const std::string& path, const Decisions& decisions) {
    const auto data = util::from_json<models::MainExport>(read_interchange_document(path));
    return import_all(data, decisions);
}

constexpr const char* k_export_description =
    "Export data model and/or queries\n"
    "returns\n"
    "\n"
    "Result includes all queries contained in models, no need to calculate it on client\n"
    "\n"
    "Also include list of required connections\n"
    "\n"
    "**models** and **queries** contains list of keys or nothing to export everything";

}  // namespace

// Each parameter object serves twice: listed in .params it declares what the route accepts, and as
// an index into Args it fetches the value. A handler must index only what its route lists. The
// lambdas capture by copy, which also copies the objects bound here by reference, so they stay
// valid after router() has returned.
http::RouteTable router() {
    http::RouteTable table("/model", {"model"});
    // model_id gives the handler a row id resolved before it runs, while model_key gives the text
    // as sent. Routes that go on to drop a cube by the key they were given take the text.
    const auto& model_id = dependencies::model_key_dep();
    const auto model_key = http::query<std::string>("model_key");
    const auto name = http::query<std::string>("name");
    // Left out, the flag is true. The routes for a new model, a model edit and a new source share
    // this object, so changing the default changes all three.
    const auto visible = http::query<bool>("is_olap_visible", true);
    const auto source_name = http::query<std::string>("source_name");

    table.add({.method = "GET",
               .path = "/add",
               .name = "model_new",
               .handler = [=](http::Args& a) { return model_new(a[name], a[visible]); },
               .params = {name, visible},
               .summary = "Create new model"});
    // The same query parameter as name, but optional: /add cannot do without a name, whereas /edit
    // passes nullopt on when none is sent.
    const auto new_name = http::query<std::optional<std::string>>("name", std::nullopt);
    table.add(
        {.method = "POST",
         .path = "/edit",
         .name = "model_edit",
         .handler = [=](http::Args& a) { return model_edit(a[model_id], a[new_name], a[visible]); },
         .params = {model_id, new_name, visible},
         .summary = "Edit model"});
    table.add({.method = "GET",
               .path = "/del",
               .name = "model_delete",
               .handler = [=](http::Args& a) { return model_delete(a[model_id]); },
               .params = {model_id},
               .summary = "Delete model"});
    table.add({.method = "GET",
               .path = "/refresh",
               .name = "model_refresh",
               .handler = [=](http::Args& a) { return model_refresh(a[model_key]); },
               .params = {model_key},
               .summary = "Invalidate xmla model cache"});
    table.add({.method = "GET",
               .path = "/list",
               .name = "model_list",
               .handler = model_list,
               .summary = "List models"});
    table.add({.method = "GET",
               .path = "/info",
               .name = "model_info",
               .handler = [=](http::Args& a) { return model_info(a[model_id]); },
               .params = {model_id},
               .summary = "get model info"});
    table.add({.method = "GET",
               .path = "/add_source",
               .name = "model_add_source",
               .handler =
                   [=](http::Args& a) {
                       return model_add_source(a[model_key], a[source_name], a[visible]);
                   },
               .params = {model_key, source_name, visible},
               .summary = "Add source (query) to model"});
    // Has no default, unlike visible: the flag is the one thing /edit_source changes, so a request
    // that leaves it out must not count as true.
    const auto required_visible = http::query<bool>("is_olap_visible");
    table.add({.method = "GET",
               .path = "/edit_source",
               .name = "model_edit_source",
               .handler =
                   [=](http::Args& a) {
                       return model_edit_source(a[model_key], a[source_name], a[required_visible]);
                   },
               .params = {model_key, source_name, required_visible},
               .summary = "Update source (query) in model"});
    table.add(
        {.method = "GET",
         .path = "/del_source",
         .name = "model_del_source",
         .handler = [=](http::Args& a) { return model_del_source(a[model_key], a[source_name]); },
         .params = {model_key, source_name},
         .summary = "Remove source (query) from model"});
    const auto left_source = http::query<std::string>("left_source_name");
    const auto left_field = http::query<std::string>("left_field");
    const auto right_source = http::query<std::string>("right_source_name");
    const auto right_field = http::query<std::string>("right_field");
    table.add({.method = "GET",
               .path = "/add_link",
               .name = "model_add_link",
               .handler =
                   [=](http::Args& a) {
                       return model_add_link({a[model_key], a[left_source], a[left_field],
                                              a[right_source], a[right_field]});
                   },
               .params = {model_key, left_source, left_field, right_source, right_field},
               .summary = "Add connection between two sources (query) to model"});
    // The number that /add_link answered as link_id. No model key is asked for, because the
    // handler finds it through the link.
    const auto link_id = http::query<std::int64_t>("link_id");
    table.add({.method = "GET",
               .path = "/del_link",
               .name = "model_del_link",
               .handler = [=](http::Args& a) { return model_del_link(a[link_id]); },
               .params = {link_id},
               .summary = "Remove link from model"});

    // These three lists are parts of the request body, shared by /export and /export_file so that
    // both select in the same way.
    const auto models = http::body<Keys>("models");
    const auto queries = http::body<Keys>("queries");
    const auto md_queries = http::body<Keys>("md_queries");
    table.add(
        {.method = "POST",
         .path = "/export",
         .name = "export_all",
         .handler = [=](http::Args& a) { return export_all(a[models], a[queries], a[md_queries]); },
         .params = {models, queries, md_queries},
         .summary = "Export data model and/or queries",
         .description = k_export_description});
    const auto& path_out = dependencies::path_out();
    table.add({.method = "POST",
               .path = "/export_file",
               .name = "export_file",
               .handler =
                   [=](http::Args& a) {
                       return export_file(a[path_out], a[models], a[queries], a[md_queries]);
                   },
               .params = {path_out, models, queries, md_queries},
               .summary = "Export connections to file"});
    table.add({.method = "POST",
               .path = "/wipe_model_and_queries",
               .name = "wipe_model_and_queries",
               .handler = wipe_model_and_queries,
               .summary = "Delete all data models and queries"});
    const auto data = http::body<models::MainExport>("data");
    // Absent on a first attempt; a repeated import carries the caller's choices here. Both import
    // routes use it, so conflicts are settled alike for a sent document and a file.
    const auto decisions = http::body<Decisions>("decisions", std::nullopt);
    table.add({.method = "POST",
               .path = "/import",
               .name = "import_all",
               .handler = [=](http::Args& a) { return import_all(a[data], a[decisions]); },
               .params = {data, decisions},
               .summary = "Import data model and/or queries"});
    const auto& path_in = dependencies::path_in();
    table.add(
        {.method = "POST",
         .path = "/import_file",
         .name = "connection_import_file",
         .handler = [=](http::Args& a) { return connection_import_file(a[path_in], a[decisions]); },
         .params = {path_in, decisions},
         .summary = "Import data model and/or queries from file"});
    // Optional, unlike model_key above under the same query name: leaving it out is a valid
    // request and asks for the structure of all sources.
    const auto structure_key = http::query<std::optional<std::string>>("model_key", std::nullopt);
    table.add({.method = "GET",
               .path = "/get_structure",
               .name = "model_structure",
               .handler = [=](http::Args& a) { return model_structure(a[structure_key]); },
               .params = {structure_key},
               .summary = "get visual model structure"});
    return table;
}

}  // namespace vexa::api::data_model
