/*
 * Runs the XMLA endpoint in process, its server destroyed before the application whose handler it
 * serves.
 */
#include "support/xmla_server.hpp"

#include "app/application.hpp"
#include "app/startup.hpp"
#include "xmla/main.hpp"

namespace vexa::test {

XmlaServer::XmlaServer() {
    xmla::vaz_backend_cache().clear();
    api_ = app::create_app(
        {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
    api_->include(xmla::router());
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, api_->handler());
}

XmlaServer::~XmlaServer() {
    // Goes first, so the cache is emptied with no server object left.
    server_.reset();
    xmla::vaz_backend_cache().clear();
}

}  // namespace vexa::test
