#pragma once
// The XMLA endpoint served in process for a test: the service's application layers with the
// XMLA router on a loopback port, and the backend class "vaz" (the one of route type local)
// registered by the test, so that /xmla/local/KEY reaches a backend the test makes. The caches
// of backends are empty before and after each test.

#include <functional>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "app/startup.hpp"
#include "http/server.hpp"
#include "support/connection_env.hpp"
#include "xmla/endpoint.hpp"

namespace vexa::test {

class XmlaServerTest : public ConnectionTest {
  protected:
    using MakeBackend = std::function<std::shared_ptr<xmla::XMLABackend>(const std::string&)>;

    //! Serves route type local with backends of `make`; call from SetUp after
    //! XmlaServerTest::SetUp and after setting the request handlers.
    void serve(MakeBackend make) {
        xmla::register_xmla_backend(
            {.name = "vaz", .class_name = "TestBackend", .make = std::move(make)});
        api_ = app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
        api_->include(xmla::router());
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, api_->handler());
    }

    void SetUp() override {
        ConnectionTest::SetUp();
        xmla::vaz_backend_cache().clear();
    }
    void TearDown() override {
        server_.reset();
        xmla::vaz_backend_cache().clear();
        ConnectionTest::TearDown();
    }

    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  private:
    std::unique_ptr<http::Api> api_;
    std::unique_ptr<http::Server> server_;
};

}  // namespace vexa::test
