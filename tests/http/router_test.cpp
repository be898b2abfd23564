/*
 * Checks route matching and the chaining of layers by plain function calls, with no server or
 * socket. The router tests build a Router, pass it a hand-made Request through dispatch() and look
 * at the Response, or at what the router wrote into that request. Handlers answer with a fixed
 * name, so the body tells which entry was chosen, and the order in which routes are added is part
 * of what is tested. The pipeline tests call the Handler that chain_layers() returns in the same
 * direct way.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/pipeline.hpp"

namespace vexa::http {
namespace {

// Answers with the route's name, so a test sees which route ran.
Handler named(std::string name) {
    // The name is captured by value, because the router keeps the handler long after this call has
    // returned.
    return [name](Request&) { return Response::text(name); };
}

Response dispatch(const Router& router, std::string method, std::string target,
                  Request* seen = nullptr) {
    Request request;
    request.method = std::move(method);
    request.set_target(std::move(target));
    Response response = router(request);
    // Copied only after the router has run, since the route and the path parameters are filled in
    // during the call. The copied route is a pointer, so the router has to outlive its use.
    if (seen) *seen = request;
    return response;
}

// The order of the entries matters: with /query/{query_key} ahead of /query/list, a GET of
// /query/list would answer "get". The second GET /ping is there to show that a duplicate is
// accepted and stays hidden behind the first.
Router sample_router() {
    Router router;
    router.add("GET", "/", named("root"));
    router.add("GET", "/query/list", named("list"));
    router.add("GET", "/query/{query_key}", named("get"));
    router.add("POST", "/query/{query_key}", named("post"));
    router.add("DELETE", "/query/{query_key}", named("delete"));
    router.add("POST", "/xmla/{route_type}/{model_key}", named("xmla"));
    router.add("GET", "/ping", named("ping"));
    router.add("POST", "/ping", named("ping-post"));
    router.add("GET", "/ping", named("ping-again"));
    return router;
}

TEST(Router, PicksTheFirstRouteThatMatchesPathAndMethod) {
    const Router router = sample_router();
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    };
    // A path that fits no entry gives 404, while a path that fits with another method gives 405.
    // So PUT /query/abc is 405, but GET /query/a/b is 404, as a parameter takes exactly one
    // segment.
    const Case cases[] = {
        {"GET", "/", 200, "root"},
        {"GET", "/query/list", 200, "list"},  // declared before the template
        {"GET", "/query/abc", 200, "get"},
        {"POST", "/query/abc?x=1", 200, "post"},
        {"GET", "/query/l%69st", 200, "list"},  // segments are compared decoded
        {"POST", "/xmla/local/m1", 200, "xmla"},
        {"GET", "/ping", 200, "ping"},
        {"POST", "/ping", 200, "ping-post"},
        {"GET", "/ping/", 404, R"({"detail":"Not Found"})"},
        {"GET", "/query", 404, R"({"detail":"Not Found"})"},
        {"GET", "/query/", 404, R"({"detail":"Not Found"})"},  // a parameter is never empty
        {"GET", "/query/a/b", 404, R"({"detail":"Not Found"})"},
        {"GET", "/xmla/local", 404, R"({"detail":"Not Found"})"},
        {"GET", "/nothing", 404, R"({"detail":"Not Found"})"},
        {"GET", "*", 404, R"({"detail":"Not Found"})"},
        {"get", "/ping", 405, R"({"detail":"Method Not Allowed"})"},  // methods are exact
        {"PUT", "/query/abc", 405, R"({"detail":"Method Not Allowed"})"},
        {"GET", "/xmla/local/m1", 405, R"({"detail":"Method Not Allowed"})"},
    };
    for (const auto& c : cases) {
        const Response response = dispatch(router, c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.target;
        EXPECT_EQ(response.body, c.body) << c.method << ' ' << c.target;
        if (c.status >= 400) {
            EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
        }
    }
}

TEST(Router, AllowListsEveryMethodOfThePathOnce) {
    const Router router = sample_router();
    // The path "k" does not fit /query/list, so the three template entries alone supply the
    // methods, in the order they were added. For /ping the entries are GET, POST, GET, and the
    // repeated GET is dropped.
    EXPECT_EQ(dispatch(router, "PUT", "/query/k").headers.get("Allow"), "GET, POST, DELETE");
    EXPECT_EQ(dispatch(router, "HEAD", "/ping").headers.get("Allow"), "GET, POST");
    EXPECT_EQ(dispatch(router, "GET", "/nothing").headers.get("Allow"), std::nullopt);
}

TEST(Router, FillsDecodedPathParametersAndTheRoute) {
    const Router router = sample_router();
    Request seen;
    // The escaped slash shows that the path is split before it is decoded: decoded first, "a%2Fb"
    // would become two segments and the route would no longer fit. %D1%8F is the UTF-8 form of one
    // Cyrillic letter.
    dispatch(router, "POST", "/xmla/local/a%2Fb%20%D1%8F", &seen);
    ASSERT_NE(seen.route, nullptr);
    EXPECT_EQ(seen.route->path, "/xmla/{route_type}/{model_key}");
    EXPECT_EQ(seen.path_params, (std::vector<std::pair<std::string, std::string>>{
                                    {"route_type", "local"}, {"model_key", "a/b я"}}));
    EXPECT_EQ(seen.path_param("model_key"), "a/b я");
    EXPECT_EQ(seen.path_param("missing"), std::nullopt);

    // The new request replaces the earlier copy in full, so the null route comes from this
    // dispatch.
    dispatch(router, "GET", "/nothing", &seen);
    EXPECT_EQ(seen.route, nullptr);
}

TEST(Router, KeepsDescriptorsInDeclarationOrder) {
    struct Info : RouteDescriptor {
        explicit Info(std::string s) : summary(std::move(s)) {}
        std::string summary;
    };
    Router router;
    router.add("GET", "/a", named("a"), std::make_shared<Info>("first"));
    // add() returns a reference to the stored entry, and this is the last add, so nothing is
    // inserted between taking the reference and comparing addresses below.
    const Route& second =
        router.add("POST", "/b/{id}", named("b"), std::make_shared<Info>("second"));
    ASSERT_EQ(router.routes().size(), 2u);
    EXPECT_EQ(&router.routes()[1], &second);
    const auto* info = dynamic_cast<const Info*>(router.routes()[0].descriptor.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->summary, "first");
}

TEST(Router, RefusesMalformedRoutes) {
    // A path must begin with a slash, and a parameter must fill its whole segment, have a name
    // without braces and not repeat a name used earlier in the path.
    const std::string bad_paths[] = {"",           "ping",     "/a/{}",   "/a/{x",   "/a/x}",
                                     "/a/{x}.txt", "/{a}/{a}", "/a/{b}c", "/a/{{b}}"};
    for (const auto& path : bad_paths) {
        Router router;
        EXPECT_THROW(router.add("GET", path, named("x")), std::invalid_argument) << path;
    }
    Router router;
    EXPECT_THROW(router.add("", "/a", named("x")), std::invalid_argument);
    EXPECT_THROW(router.add("GET", "/a", Handler{}), std::invalid_argument);
}

TEST(Router, HandlerErrorsPassThrough) {
    Router router;
    router.add("GET", "/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
    EXPECT_THROW(dispatch(router, "GET", "/boom"), std::runtime_error);
}

TEST(Pipeline, RunsLayersOutermostFirstAroundTheEndpoint) {
    std::vector<std::string> trace;
    auto layer = [&trace](std::string name) {
        return [&trace, name](Request& request, const Handler& next) {
            trace.push_back(name + ">");
            Response response = next(request);
            response.headers.add("X-Layer", name);
            trace.push_back("<" + name);
            return response;
        };
    };
    // Each layer adds its header after next() has returned, so the headers come out innermost
    // first, "errors" before "cors", the reverse of the order in which the layers are entered.
    Handler handler = chain_layers({layer("cors"), layer("errors")}, [&trace](Request&) {
        trace.push_back("endpoint");
        return Response::text("ok");
    });
    Request request;
    const Response response = handler(request);
    EXPECT_EQ(trace,
              (std::vector<std::string>{"cors>", "errors>", "endpoint", "<errors", "<cors"}));
    EXPECT_EQ(response.headers.get_all("X-Layer"),
              (std::vector<std::string_view>{"errors", "cors"}));
}

TEST(Pipeline, ALayerMayAnswerItselfOrCatchWhatTheInnerOnesThrow) {
    Handler handler = chain_layers(
        {[](Request& request, const Handler& next) {
             // This layer is the outer one, so its try block covers both the second layer and the
             // endpoint. The "preflight" answer returns through it without the endpoint, which
             // would throw, being called.
             try {
                 return next(request);
             } catch (const std::exception& e) {
                 return Response::json(std::string(R"({"detail":")") + e.what() + "\"}", 500);
             }
         },
         [](Request& request, const Handler& next) {
             if (request.method == "OPTIONS") return Response::text("preflight");
             return next(request);
         }},
        [](Request&) -> Response { throw std::runtime_error("inner"); });
    Request request;
    request.method = "OPTIONS";
    EXPECT_EQ(handler(request).body, "preflight");
    request.method = "GET";
    const Response response = handler(request);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, R"({"detail":"inner"})");

    // An empty layer or endpoint is refused while the chain is built, not when the first request
    // comes.
    EXPECT_THROW(chain_layers({Layer{}}, [](Request&) { return Response{}; }),
                 std::invalid_argument);
    EXPECT_THROW(chain_layers({}, Handler{}), std::invalid_argument);
}

}  // namespace
}  // namespace vexa::http
