#pragma once
// The XMLA endpoint served in process for a test: the application with the service's layers and
// the XMLA router, on a free port of its own. The local backend cache is emptied when it starts
// and when it stops, so that each test builds its backends afresh. The handlers and backend
// classes are whatever the test registered before.

#include <cstdint>
#include <memory>

#include "http/api.hpp"
#include "http/server.hpp"

namespace vexa::test {

class XmlaServer {
  public:
    XmlaServer();
    ~XmlaServer();
    XmlaServer(const XmlaServer&) = delete;
    XmlaServer& operator=(const XmlaServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  private:
    std::unique_ptr<http::Api> api_;
    std::unique_ptr<http::Server> server_;
};

}  // namespace vexa::test
