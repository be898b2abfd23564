#pragma once
// Routers called as the add-in calls them, for the tests that drive an application's handler
// without a socket: requests with a JSON body when one is given, answers with streamed bodies
// drained, and one table of statuses and answer shapes checked case by case.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/startup.hpp"
#include "http/api.hpp"
#include "http/request.hpp"
#include "http/route_table.hpp"

namespace vexa::test {

inline http::Request api_request(std::string method, std::string target, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.set_target(std::move(target));
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.set("Content-Type", "application/json");
    return request;
}

//! One row of a table of refusals: the request, its status and its answer.
struct StatusCase {
    std::string method;
    std::string target;
    std::string body;
    int status;
    nlohmann::ordered_json answer;  // null: only the status is compared
};

//! For fixtures: an application with the service's layers and the routers given to make_api,
//! and calls of its handler.
class ApiCaller {
  protected:
    using Json = nlohmann::ordered_json;

    struct Answer {
        int status = 0;
        std::string text;  // the whole body, a streamed one drained
        Json body;         // the body parsed; null when it is empty
    };

    void make_api(const std::vector<http::RouteTable>& routers) {
        api_ = app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
        for (const http::RouteTable& router : routers) api_->include(router);
        handler_ = api_->handler();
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

    //! Each case answers its status, and its answer when one is given; a 422 without one answers
    //! a list of problems.
    void expect_statuses(std::span<const StatusCase> cases) {
        for (const StatusCase& c : cases) {
            const Answer answer = call(c.method, c.target, c.body);
            EXPECT_EQ(answer.status, c.status)
                << c.method << " " << c.target << ": " << answer.text;
            if (!c.answer.is_null()) {
                EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.target;
            } else if (c.status == 422) {
                EXPECT_TRUE(answer.body["detail"].is_array()) << c.target << ": " << answer.text;
            }
        }
    }

    std::unique_ptr<http::Api> api_;
    http::Handler handler_;
};

}  // namespace vexa::test
