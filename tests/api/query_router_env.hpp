#pragma once
// The /connection, /query and /variable routers in an application of their own (the service's
// layers, no server) over a test installation of the saved-query catalogue, with calls that
// drain streamed answers and helpers that store connections and queries through the routes.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/connection.hpp"
#include "api/query.hpp"
#include "api/user_var.hpp"
#include "api_request.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "core/engine_registry.hpp"
#include "core/roles.hpp"
#include "http/api.hpp"
#include "support/catalogue_env.hpp"

namespace vexa::test {

class QueryRouterTest : public CatalogueTest {
  protected:
    using Json = nlohmann::ordered_json;

    struct Answer {
        int status = 0;
        std::string text;
        Json body;
    };

    void SetUp() override {
        CatalogueTest::SetUp();
        core::roles::set_engine_kind_lookup(
            [](std::string_view engine) -> std::optional<models::ConnectionKind> {
                const auto& kinds = core::engine_registry().engine_kind();
                const auto found = kinds.find(engine);
                if (found == kinds.end()) return std::nullopt;
                return found->second;
            });
        api_ = app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
        api_->include(api::connection::router());
        api_->include(api::query::router());
        api_->include(api::user_var::router());
        handler_ = api_->handler();
    }
    void TearDown() override {
        core::roles::set_engine_kind_lookup(nullptr);
        CatalogueTest::TearDown();
    }

    Answer call(std::string method, std::string target, std::string body = {}) {
        http::Request request = api_request(std::move(method), std::move(target), std::move(body));
        http::Response response = handler_(request);
        Answer answer{response.status, std::move(response.body), nullptr};
        if (response.stream) {
            std::string piece;
            for (bool more = true; more; piece.clear()) {
                more = response.stream(piece);
                answer.text += piece;
            }
        }
        if (!answer.text.empty()) answer.body = Json::parse(answer.text);
        return answer;
    }
    Answer get(std::string target) { return call("GET", std::move(target)); }
    Answer post(std::string target, const Json& body = nullptr) {
        return call("POST", std::move(target), body.is_null() ? std::string() : body.dump());
    }

    //! Saves a query through /query/add and answers its key.
    std::string add_saved(const std::string& name, const std::string& text,
                          const std::string& connection_key) {
        const Answer added = post("/query/add", {{"name", name},
                                                 {"query", text},
                                                 {"connection_key", connection_key},
                                                 {"description", nullptr}});
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("query_key", "");
    }

    std::unique_ptr<http::Api> api_;
    http::Handler handler_;
};

}  // namespace vexa::test
