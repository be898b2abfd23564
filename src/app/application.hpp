#pragma once
// The application object `app` of the service: the web application with its documentation page
// (operation groups start collapsed, docExpansion "none"; no second documentation page), the
// exception middleware installed first and the CORS policy second, so that CORS is the outer
// layer and every answer, the error answers included, carries its headers. Start-up creates it
// once, adds the service routes and includes the routers, then serves api->handler().

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/middleware.hpp"
#include "http/api.hpp"
#include "http/cors.hpp"

namespace vexa::app {

//! The folder beside the program that holds the documentation page's assets (the build copies
//! them there).
inline constexpr std::string_view k_docs_assets_folder = "swagger-ui";

//! The CORS policy: origins "*", "http://127.0.0.1" and "127.0.0.1", credentials, every method
//! and every header.
[[nodiscard]] http::CorsPolicy cors_policy();

struct AppSetup {
    //! The API version: the service's version text.
    std::string version;
    //! Where the documentation page's assets are: the program's folder / k_docs_assets_folder.
    std::filesystem::path docs_assets_dir;
    MiddlewareHooks hooks;
};

//! Creates `app` with its layers and no routes of the service yet.
[[nodiscard]] std::unique_ptr<http::Api> create_app(AppSetup setup);

}  // namespace vexa::app
