/*
 * Assembles the web application from the setup it is given, moving the setup's members into the
 * options and the hooks.
 */
#include "app/application.hpp"

namespace vexa::app {

http::CorsPolicy cors_policy() {
    http::CorsPolicy policy;
    policy.allow_origins = {"*", "http://127.0.0.1", "127.0.0.1"};
    policy.allow_credentials = true;
    policy.allow_methods = {"*"};
    policy.allow_headers = {"*"};
    return policy;
}

std::unique_ptr<http::Api> create_app(AppSetup setup) {
    http::ApiOptions options;
    options.version = std::move(setup.version);
    options.swagger_ui_parameters = {{"docExpansion", "none"}};
    options.docs_assets_dir = std::move(setup.docs_assets_dir);
    // The options are moved into the Api here, so each one has to be set before this line.
    auto api = std::make_unique<http::Api>(std::move(options));
    api->add_middleware(catch_exceptions_middleware(std::move(setup.hooks)));
    api->add_middleware(http::cors_layer(cors_policy()));
    return api;
}

}  // namespace vexa::app
