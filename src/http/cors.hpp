#pragma once
// Cross-origin resource sharing: the layer that lets pages of other origins call the API. A
// request without Origin passes untouched. A preflight (OPTIONS with
// Access-Control-Request-Method) is answered by the layer itself: 200 "OK" when the origin, the
// method and the headers asked for are allowed, else 400 "Disallowed CORS origin, method, ...".
// Every other answer to a request with Origin, errors included, gets the CORS headers. With
// credentials allowed the allowed origin is echoed (never "*", which browsers refuse together
// with credentials) and Vary: Origin added. The layer keeps no state: safe from many threads.

#include <string>
#include <vector>

#include "http/pipeline.hpp"

namespace vexa::http {

struct CorsPolicy {
    //! Origins allowed, "*" for all.
    std::vector<std::string> allow_origins = {};
    //! Methods a preflight may ask for; "*" stands for DELETE, GET, HEAD, OPTIONS, PATCH, POST,
    //! PUT.
    std::vector<std::string> allow_methods = {"GET"};
    //! Request headers a preflight may ask for beyond the always-safe ones; "*" for all.
    std::vector<std::string> allow_headers = {};
    bool allow_credentials = false;
    //! Answer headers scripts may read.
    std::vector<std::string> expose_headers = {};
    //! How long a browser may keep a preflight's answer, in seconds.
    int max_age = 600;
};

//! The layer that applies `policy`.
[[nodiscard]] Layer cors_layer(CorsPolicy policy);

}  // namespace vexa::http
