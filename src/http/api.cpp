/*
 * Assembles an HTTP API: it turns route tables into router entries, wraps the router in
 * middleware, and serves the OpenAPI document with a Swagger UI page. The constructor registers
 * the documentation routes, include() adds the routes of a table, and handler() returns the
 * callable that runs a request through the layers into the router. The document is built from the
 * router on first use and then kept, so routes should be included before anyone asks for it.
 */
#include "http/api.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "http/exceptions.hpp"
#include "http/openapi.hpp"
#include "util/ascii.hpp"

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

struct Asset {
    // Serves both as the name in the URL and as the file name below the assets directory.
    std::string_view file;
    std::string_view content_type;
};

// The only files the page's assets path serves.
constexpr Asset k_assets[] = {
    {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
    {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
    {"swagger-ui.css", "text/css; charset=utf-8"},
    {"favicon-32x32.png", "image/png"},
};

Response not_found() { return Response::json(R"({"detail":"Not Found"})", 404); }

// A JSON value that can stand inside a <script> element: no "</script>" can close it early.
std::string script_json(const Json& value) {
    std::string text = value.dump();
    std::string out;
    for (const char c : text) {
        if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out;
}

// Fits element text and attributes in double quotes; a single quote passes unchanged, so
// attributes built with it must not be single-quoted. Each input character is looked at once, so
// an "&" that was just written is not escaped again.
std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

Api::Api(ApiOptions options) : options_(std::move(options)) {
    // An empty URL leaves the route out. The handlers capture this, so the object must outlive
    // their use.
    if (!options_.openapi_url.empty()) {
        router_.add("GET", options_.openapi_url,
                    [this](Request&) { return json_response(openapi()); });
    }
    if (!options_.docs_url.empty()) {
        router_.add("GET", options_.docs_url, [this](Request&) { return docs_page(); });
        router_.add("GET", options_.docs_url + "/assets/{file}", [this](Request& request) {
            return docs_asset(request.path_param("file").value_or(""));
        });
    }
}

void Api::add_middleware(Layer layer) {
    if (!layer) throw std::invalid_argument("empty middleware");
    middleware_.push_back(std::move(layer));
}

void Api::include(const RouteTable& table) {
    // Every route of a serial table takes its turn at the table's one gate.
    std::optional<SerialGate> gate;
    if (table.executor() == Executor::serial) gate.emplace();
    for (const RouteSpec& spec : table.routes()) {
        // The table's tags come before the route's own: {"a"} and {"b"} give {"a", "b"}.
        std::vector<std::string> tags = table.tags();
        tags.insert(tags.end(), spec.tags.begin(), spec.tags.end());
        const std::string method = util::ascii_upper(spec.method);
        // The handler and the router share this object, so calls are bound against the same spec
        // that is handed over for documentation.
        auto doc =
            std::make_shared<const OperationDoc>(spec, table.prefix() + spec.path, std::move(tags));
        Handler handler = [doc](Request& request) { return bind_and_call(doc->spec, request); };
        if (table.route_layer()) handler = chain_layers({table.route_layer()}, std::move(handler));
        // Wrapped last, so the gate also covers the table's route layer and not just the call.
        if (gate) handler = gate->wrap(std::move(handler));
        router_.add(method, doc->path, std::move(handler), doc);
    }
}

const Json& Api::openapi() const {
    // Concurrent first callers wait for one build. If the build throws, the flag stays unset and
    // the next call tries again; after a success, routes added later do not appear.
    std::call_once(openapi_once_, [this] {
        openapi_ = openapi_document(options_.title, options_.version, router_);
    });
    return openapi_;
}

Handler Api::handler() const {
    // Newest first, with the exception layer next to the router: adding A and then B gives B, A,
    // exceptions. The list is a copy, so middleware added later does not reach a handler made
    // earlier, whereas the router is used through this and later routes do.
    std::vector<Layer> layers(middleware_.rbegin(), middleware_.rend());
    layers.push_back(exception_layer());
    return chain_layers(std::move(layers), [this](Request& request) { return router_(request); });
}

Response Api::docs_page() const {
    Json parameters{{"dom_id", "#swagger-ui"},
                    {"layout", "BaseLayout"},
                    {"deepLinking", true},
                    {"showExtensions", true},
                    {"showCommonExtensions", true}};
    // Options win over the defaults: {"deepLinking": false} replaces the true above in its place,
    // and new keys are appended.
    for (const auto& [key, value] : options_.swagger_ui_parameters.items()) parameters[key] = value;
    const std::string assets = html_escape(options_.docs_url + "/assets/");
    std::string html = "<!DOCTYPE html>\n<html>\n<head>\n";
    html += "<link type=\"text/css\" rel=\"stylesheet\" href=\"" + assets + "swagger-ui.css\">\n";
    html += "<link rel=\"shortcut icon\" href=\"" + assets + "favicon-32x32.png\">\n";
    html += "<title>" + html_escape(options_.title) + " - Swagger UI</title>\n";
    html += "</head>\n<body>\n<div id=\"swagger-ui\">\n</div>\n";
    html += "<script src=\"" + assets + "swagger-ui-bundle.js\"></script>\n";
    html += "<script>\nconst ui = SwaggerUIBundle({\n";
    // Values inside the script go through script_json, not html_escape, because a browser does not
    // decode HTML entities there.
    html += "    url: " + script_json(options_.openapi_url) + ",\n";
    for (const auto& [key, value] : parameters.items()) {
        html += "    " + script_json(key) + ": " + script_json(value) + ",\n";
    }
    html += "    presets: [\n        SwaggerUIBundle.presets.apis,\n";
    html += "        SwaggerUIBundle.SwaggerUIStandalonePreset\n    ],\n})\n";
    html += "</script>\n</body>\n</html>\n";
    Response response = Response::text(std::move(html));
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    return response;
}

Response Api::docs_asset(std::string_view file) const {
    const auto asset = std::find_if(std::begin(k_assets), std::end(k_assets),
                                    [&](const Asset& a) { return a.file == file; });
    if (asset == std::end(k_assets)) return not_found();
    // The path is built from the table's entry, not from the request, so only listed names reach
    // the disk. A listed file that cannot be opened also gives a 404.
    std::ifstream in(options_.docs_assets_dir / std::string(asset->file), std::ios::binary);
    if (!in) return not_found();
    std::ostringstream content;
    content << in.rdbuf();
    Response response;
    response.headers.set("Content-Type", std::string(asset->content_type));
    response.body = std::move(content).str();
    return response;
}

}  // namespace vexa::http
