/*
 * Answers the five /md_query routes: four of them keep saved MDX statements in the store, and the
 * fifth sends one such statement to a remote engine. Control enters through the handlers that
 * router() binds to their parameters. A source key from the caller is turned into a numeric id
 * before a row is written, and execution later uses that stored id to find the connection. Nothing
 * is held between requests, so the stored row is all that links one call to the next. Execution
 * answers its foreseen failures as SOAP errors, while the other handlers answer JSON or let an
 * HttpError pass.
 */
#include "api/md_query.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dependencies.hpp"
#include "catalogue/connection_store.hpp"
#include "catalogue/md_query.hpp"
#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "models/md_query.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"
#include "xmla/common.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::api::md_query {

namespace {

namespace store = catalogue::md_query;
using Json = nlohmann::ordered_json;

Json status_ok() { return {{"status", "ok"}}; }

// Encodes an enumerator with the same util::to_json as the other fields. query_exec relies on the
// outcome when it compares a stored source_type with the text "xmla_proxy".
Json enum_text(const auto& value) { return util::to_json(value); }

// The id returned is a model id or a connection id depending on the type, so it means something
// only next to its source_type. Callers must store the two together.
std::int64_t get_source_id(models::MDSourceType source_type, const std::string& source_key) {
    return log_params(
        "get_source_id",
        [&] {
            switch (source_type) {
                case models::MDSourceType::model:
                    return dependencies::get_model_id(source_key);
                case models::MDSourceType::xmla_proxy:
                    return dependencies::get_connection_id(source_key);
            }
            // Reached only by a value outside the two enumerators, since both cases return. With
            // no default label, a compiler that warns about unhandled enumerators points here when
            // one is added.
            throw util::HttpError(404, "Unknown source type");
        },
        log_kw("source_type", source_type), log_kw("source_key", source_key));
}

http::Response query_new(const models::NewMDQuery& item) {
    debug_log("New query");
    // Tested before the source lookup, so a name such as "sales@year" gets the error object and
    // nothing is looked up or stored.
    if (item.name.find('@') != std::string::npos) {
        return http::json_response(
            {{"status", "error"}, {"message", "Variables are not allowed in query name"}});
    }
    // Resolved before the row is built: an exception from the lookup leaves the store untouched.
    const std::int64_t source_id = get_source_id(item.source_type, item.source_key);
    // The key is made here and not by the store, so it can go into the answer without reading the
    // row back.
    const std::string key = util::uuid1();
    const Json row = {{"md_query_key", key},
                      {"name", item.name},
                      {"format", enum_text(item.format)},
                      {"query", item.query},
                      {"description", util::to_json(item.description)},
                      {"source_id", source_id},
                      {"source_type", enum_text(item.source_type)}};
    debug_log(row);
    store::add(row);
    return http::json_response({{"status", "ok"}, {"md_query_key", key}});
}

http::Response query_edit(std::int64_t md_query_id, const models::MDQueryParams& params) {
    return log_params(
        "query_edit",
        [&] {
            // These five members go into the change whether or not the body set them, with null
            // for an absent format. The source pair joins them only when it is to be replaced.
            Json change = {{"name", util::to_json(params.name)},
                           {"query", util::to_json(params.query)},
                           {"format", params.format ? enum_text(*params.format) : Json(nullptr)},
                           {"description", util::to_json(params.description)},
                           {"md_query_key", util::to_json(params.md_query_key)}};
            // Key and type count only as a pair, because the id cannot be resolved without both.
            // With source_key "abc" and no source_type the stored source stays, yet the other
            // fields are still updated. An empty key is treated as absent.
            if (params.source_key && !params.source_key->empty() && params.source_type) {
                change["source_id"] = get_source_id(*params.source_type, *params.source_key);
                change["source_type"] = enum_text(*params.source_type);
            }
            // A body that sets nothing changes nothing.
            store::update(md_query_id, change);
            return http::json_response(status_ok());
        },
        log_kw("md_query_id", md_query_id), log_kw("params", params));
}

http::Response query_delete(std::int64_t md_query_id) {
    return log_params(
        "query_delete",
        [&] {
            store::delete_(md_query_id);
            return http::json_response(status_ok());
        },
        log_kw("md_query_id", md_query_id));
}

http::Response query_list(const std::optional<models::MDSourceType>& source_type,
                          const std::optional<std::string>& source_key) {
    // Starts as an array, so that a filter matching nothing is answered with [] and not with null.
    Json rows = Json::array();
    for (sqlite::Row& row : store::get_records(source_type, source_key))
        rows.push_back(std::move(row));
    return http::json_response(rows);
}

// The Execute request of one statement: the statement as text, one Format property (empty for
// none), in the XMLA namespace.
class ExecuteRequest final : public xmla::Content {
  public:
    ExecuteRequest(std::string statement, std::string format)
        : statement_(std::move(statement)), format_(std::move(format)) {
        // Checked here, so that writing cannot fail later.
        xml::Writer probe;
        // The probe's output is dropped; what matters is that an exception from the writer
        // surfaces while the object is being made. The check holds for the later write because
        // both strings stay unchanged after construction.
        write(probe);
    }

    // The whole element goes out in one call, so no position has to be kept between calls.
    bool write_next(xml::Writer& out) override {
        write(out);
        return false;
    }

  private:
    // Serves the probe and the real output alike, so what was checked is exactly what is sent. It
    // must stay free of side effects on the object, as it runs more than once.
    void write(xml::Writer& out) const {
        out.start_element("Execute");
        out.namespace_declaration("", xmla::main_ns);
        out.start_element("Command");
        out.text_element("Statement", statement_);
        out.end_element();
        out.start_element("Properties");
        out.start_element("PropertyList");
        out.text_element("Format", format_);
        // These three calls close PropertyList, Properties and Execute, in that order; Format was
        // closed by text_element itself.
        out.end_element();
        out.end_element();
        out.end_element();
    }

    std::string statement_;
    std::string format_;
};

// Loads the query, builds the request, finds the connection and forwards the text, stopping at the
// first step that fails. Success hands back SOAP, so the checks here answer in SOAP too, and a
// client needs only one kind of parser.
http::Response query_exec(std::int64_t md_query_id) {
    return log_params(
        "query_exec",
        [&] {
            const std::optional<models::MDQuery> item = store::get_item({.item_id = md_query_id});
            if (!item) return xmla::soap_error_response("3", "Запрос не найден");
            // Built before the source type is looked at, so the debug log shows the request even
            // when the query is then refused as unsupported. The envelope takes over ownership of
            // the content object.
            const std::string request = xmla::wrap_in_soap(
                std::nullopt, std::make_unique<ExecuteRequest>(item->query.value_or(""),
                                                               item->format.value_or("")));
            debug_log("Sending query:");
            debug_log(request);
            if (item->source_type != "xmla_proxy")
                return xmla::soap_error_response("3", "Not supported");
            // An engine that is not registered or cannot be made is the request's error.
            const std::shared_ptr<core::Connection> connection =
                item->source_id
                    ? catalogue::connection_store::load_instance({.item_id = item->source_id})
                    : nullptr;
            // Covers two cases at once: a row without a source_id, and a load that gave no
            // instance.
            if (!connection) return xmla::soap_error_response("3", "Connection not found");
            std::optional<std::string> answer;
            // Only the call to the remote engine is guarded. An exception from loading the query
            // or the connection leaves this handler as an exception.
            try {
                answer = connection->request("Execute", request);
            } catch (const std::exception& error) {
                debug_log(std::string("XMLA request failed: ") + error.what());
                return xmla::soap_error_response("3", error.what());
            }
            // An engine that forwards nothing has no answer to hand back.
            if (!answer) return xmla::soap_error_response("3", "Not supported");
            debug_log("Response:");
            debug_log("received with length=" + std::to_string(answer->size()));
            // The answer is moved out here, so its size had to be logged first and the string must
            // not be read afterwards.
            return http::Response::xml(std::move(*answer));
        },
        log_kw("md_query_id", md_query_id));
}

}  // namespace

// The lambdas capture the parameter descriptors by value, including the one bound here as a
// reference, so the table can outlive this function's locals. Each descriptor read through a[...]
// is also listed in .params; keep the two in step when a handler changes.
http::RouteTable router() {
    http::RouteTable table("/md_query", {"MD query"});
    const auto& md_query_id = dependencies::md_query_key_dep();

    const auto item = http::body<models::NewMDQuery>("item");
    table.add({.method = "POST",
               .path = "/add",
               .name = "query_new",
               .handler = [=](http::Args& a) { return query_new(a[item]); },
               .params = {item},
               .summary = "Create new query"});
    const auto params = http::body<models::MDQueryParams>("params");
    table.add({.method = "POST",
               .path = "/edit",
               .name = "query_edit",
               .handler = [=](http::Args& a) { return query_edit(a[md_query_id], a[params]); },
               .params = {md_query_id, params},
               .summary = "Edit query"});
    table.add({.method = "GET",
               .path = "/delete",
               .name = "query_delete",
               .handler = [=](http::Args& a) { return query_delete(a[md_query_id]); },
               .params = {md_query_id},
               .summary = "Delete query"});
    // Both filters are optional and independent; an absent one reaches the store as nullopt.
    const auto source_type =
        http::query<std::optional<models::MDSourceType>>("source_type", std::nullopt);
    const auto source_key = http::query<std::optional<std::string>>("source_key", std::nullopt);
    table.add({.method = "GET",
               .path = "/list",
               .name = "query_list",
               .handler = [=](http::Args& a) { return query_list(a[source_type], a[source_key]); },
               .params = {source_type, source_key},
               .summary = "Get query list"});
    table.add({.method = "POST",
               .path = "/execute",
               .name = "query_exec",
               .handler = [=](http::Args& a) { return query_exec(a[md_query_id]); },
               .params = {md_query_id},
               .summary = "Execute query"});
    return table;
}

}  // namespace vexa::api::md_query
