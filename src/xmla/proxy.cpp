/*
 * Builds a table with one POST route and answers its requests. The handler tests the body's
 * encoding, logs the body and the masked headers, loads the connection named in the path and
 * passes it the SOAPAction value and the body. The try block is the boundary: what is thrown
 * before it leaves the handler as an exception, what is thrown inside it becomes a SOAP fault,
 * except a cancellation.
 */
#include "xmla/proxy.hpp"

#include "catalogue/connection_store.hpp"
#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::xmla {

namespace {

constexpr std::string_view k_summary =
    "Endpoint for XMLA clients. Proxy its content according to connection properties";

// Lengths are compared first, so a name is lower-cased only when it is as long as one of the
// three; "COOKIE" matches.
bool is_secret_header(std::string_view name) {
    for (const std::string_view secret : {"authorization", "proxy-authorization", "cookie"}) {
        if (name.size() == secret.size() && util::py_lower(name) == secret) return true;
    }
    return false;
}

http::Response xmla_proxy(const std::string& connection_key, const http::Request& request) {
    debug_log("---- proxy request ----");
    const std::string& body = request.body;
    // Runs before the body is logged or forwarded, so both get valid UTF-8.
    if (const std::optional<std::string> error = util::utf8_decode_error(body)) {
        throw util::UnicodeDecodeError(*error);
    }
    debug_log(body);
    debug_log(logged_headers(request.headers));
    std::optional<std::string> action;
    if (const std::optional<std::string_view> value = request.headers.get("soapaction")) {
        action = std::string(*value);
    }
    const std::shared_ptr<core::Connection> connection =
        catalogue::connection_store::load_instance({.key = connection_key});
    try {
        // A null connection is tested inside the try, so an unknown key is answered as a fault.
        if (!connection) throw util::ValueError("Connection not found: " + connection_key);
        return http::Response::xml(connection->request(action, body).value_or(std::string()));
    } catch (const util::Cancelled&) {
        // Rethrown ahead of the general clause, so a cancellation is not answered as a fault.
        throw;
    } catch (const std::exception& error) {
        const util::ErrorInfo info = util::describe(error);
        debug_log(util::trace_lines(info.frames));
        debug_log(info.type_name + ": " + error.what());
        return soap_error_response("3", error.what());
    }
}

}  // namespace

nlohmann::ordered_json logged_headers(const http::Headers& headers) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& [name, value] : headers) {
        fields.push_back({name, is_secret_header(name) ? std::string("***") : value});
    }
    return fields;
}

http::RouteTable proxy_router() {
    http::RouteTable table;
    const auto connection_key = http::path<std::string>("connection_key");
    // The handler outlives this call, hence the capture by value.
    table.add({.method = "POST",
               .path = "/xmla_proxy/{connection_key}",
               .name = "xmla_proxy",
               .handler = [=](http::Args& a) { return xmla_proxy(a[connection_key], a.request()); },
               .params = {connection_key},
               .summary = std::string(k_summary)});
    return table;
}

}  // namespace vexa::xmla
