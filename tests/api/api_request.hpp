#pragma once
// A request as the add-in sends it to a router, for the tests that call the application's
// handler without a socket: a JSON body when one is given.

#include <string>

#include "http/request.hpp"

namespace vexa::test {

inline http::Request api_request(std::string method, std::string target, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.set_target(std::move(target));
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.set("Content-Type", "application/json");
    return request;
}

}  // namespace vexa::test
