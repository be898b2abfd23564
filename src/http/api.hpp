#pragma once
// The web application: the router with its own routes for the API description (/openapi.json)
// and the interactive documentation page (/docs), the route tables included into it, and the
// middleware layers around it. Around every request, outermost first: the middleware in the
// reverse order of adding (adding a layer puts it outside those already added), the exception
// layer (http/exceptions.hpp), the router.
//
// The page is our own HTML; its scripts, style sheet and icon are the files of a swagger-ui-dist
// release, served from `docs_assets_dir` below the page's path (/docs/assets/...). The build
// copies them beside the program into the folder "swagger-ui"; nothing is fetched from outside.
//
// Assemble an Api on one thread (middleware, tables), then call handler() and serve. The handler
// refers to the Api, which must outlive it; it is safe to call from many threads at once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/pipeline.hpp"
#include "http/route_table.hpp"
#include "http/router.hpp"

namespace vexa::http {

struct ApiOptions {
    std::string title = "FastAPI";
    std::string version = "0.1.0";
    std::string openapi_url = "/openapi.json";
    //! The documentation page's path; empty: no page.
    std::string docs_url = "/docs";
    //! Settings of the page's script over its defaults, e.g. {"docExpansion": "none"}.
    nlohmann::ordered_json swagger_ui_parameters = nlohmann::ordered_json::object();
    //! The folder holding swagger-ui-bundle.js, swagger-ui.css and favicon-32x32.png.
    std::filesystem::path docs_assets_dir = {};
};

class Api {
  public:
    //! An application with its description and documentation routes and nothing else.
    explicit Api(ApiOptions options);
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    [[nodiscard]] const ApiOptions& options() const { return options_; }

    //! Installs a layer outside those already installed.
    void add_middleware(Layer layer);
    //! Adds every route of `table`, in order, after the routes already there (on a clash of
    //! path and method the earlier route wins). Throws std::invalid_argument as Router::add.
    void include(const RouteTable& table);

    [[nodiscard]] const Router& router() const { return router_; }
    //! The API description; made on first use and kept, so include nothing after serving.
    [[nodiscard]] const nlohmann::ordered_json& openapi() const;
    //! The whole chain of layers around the router.
    [[nodiscard]] Handler handler() const;

  private:
    Response docs_page() const;
    Response docs_asset(std::string_view file) const;

    const ApiOptions options_;
    Router router_;
    std::vector<Layer> middleware_;  // in the order added, innermost first
    mutable std::once_flag openapi_once_;
    mutable nlohmann::ordered_json openapi_;
};

}  // namespace vexa::http
