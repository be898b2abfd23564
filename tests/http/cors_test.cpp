#include "http/cors.hpp"

#include <gtest/gtest.h>

namespace vexa::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs one request through the layer around an endpoint that answers 200 "inner" (with a Vary
// header of its own when asked) and gives back the answer.
Response through(const CorsPolicy& policy, const std::string& method, const Fields& fields) {
    const Handler handler = chain_layers({cors_layer(policy)}, [](Request& request) {
        Response response = Response::text("inner");
        // The endpoint sets its Vary before the layer sees the answer, so the layer has to extend
        // the field: "Accept-Encoding" becomes "Accept-Encoding, Origin".
        if (request.headers.contains("X-Vary")) response.headers.set("Vary", "Accept-Encoding");
        return response;
    });
    Request request;
    request.method = method;
    request.set_target("/x");
    for (const auto& [name, value] : fields) request.headers.add(name, value);
    return handler(request);
}

std::string header(const Response& response, std::string_view name) {
    // The value is copied into a string of its own, so that it does not depend on the response
    // staying alive.
    return std::string(response.headers.get(name).value_or("<none>"));
}

CorsPolicy service_like() {
    return {.allow_origins = {"*", "http://127.0.0.1", "127.0.0.1"},
            .allow_methods = {"*"},
            .allow_headers = {"*"},
            .allow_credentials = true};
}

TEST(Cors, SimpleAnswersCarryTheHeadersOfThePolicy) {
    struct Case {
        std::string name;
        CorsPolicy policy;
        Fields request;
        std::string allow_origin, credentials, vary, expose;
    };
    const CorsPolicy listed{.allow_origins = {"http://a.test"},
                            .expose_headers = {"X-Rows", "X-A"}};
    const Case cases[] = {
        {"credentials echo the origin",
         service_like(),
         {{"Origin", "http://page.test"}},
         "http://page.test",
         "true",
         "Origin",
         "<none>"},
        {"an existing Vary is kept",
         service_like(),
         {{"Origin", "null"}, {"X-Vary", "1"}},
         "null",
         "true",
         "Accept-Encoding, Origin",
         "<none>"},
        {"no credentials: any origin",
         {.allow_origins = {"*"}},
         {{"Origin", "http://page.test"}},
         "*",
         "<none>",
         "<none>",
         "<none>"},
        {"a cookie needs the origin itself",
         {.allow_origins = {"*"}},
         {{"Origin", "http://page.test"}, {"Cookie", "a=1"}},
         "http://page.test",
         "<none>",
         "Origin",
         "<none>"},
        {"a listed origin is echoed",
         listed,
         {{"Origin", "http://a.test"}},
         "http://a.test",
         "<none>",
         "Origin",
         "X-Rows, X-A"},
        {"another origin gets none",
         listed,
         {{"Origin", "http://b.test"}},
         "<none>",
         "<none>",
         "<none>",
         "X-Rows, X-A"},
        {"no Origin, no CORS", service_like(), {}, "<none>", "<none>", "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        const Response response = through(c.policy, "GET", c.request);
        // An origin that is not allowed still gets the endpoint's body. The refusal lies in the
        // missing Access-Control-Allow-Origin, which the browser acts on.
        EXPECT_EQ(response.body, "inner") << c.name;
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), c.allow_origin) << c.name;
        EXPECT_EQ(header(response, "Access-Control-Allow-Credentials"), c.credentials) << c.name;
        // Vary names Origin where the answer repeats the origin; otherwise a cache could hand one
        // origin's answer to another. A plain "*" is the same for everybody and needs no Vary.
        EXPECT_EQ(header(response, "Vary"), c.vary) << c.name;
        EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), c.expose) << c.name;
    }
}

TEST(Cors, PreflightsAreAnsweredByTheLayer) {
    struct Case {
        std::string name;
        CorsPolicy policy;
        Fields request;
        int status;
        std::string body, allow_origin, allow_methods, allow_headers;
    };
    // A policy of "*" is answered with the methods spelled out, since browsers take "*" literally
    // when credentials are in play. PROPFIND is not in this list and is refused even under "*".
    const std::string all_methods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
    const CorsPolicy listed{.allow_origins = {"http://a.test"},
                            .allow_methods = {"GET", "POST"},
                            .allow_headers = {"X-Key"}};
    // Four common headers join those of the policy in sorted order. Requested names are matched
    // without regard to case or surrounding spaces, so "x-key , Accept" passes. Under a policy of
    // "*" the answer repeats the requested text unchanged instead.
    const std::string listed_headers =
        "Accept, Accept-Language, Content-Language, Content-Type, X-Key";
    const Case cases[] = {
        {"any origin, method and header",
         service_like(),
         {{"Origin", "http://page.test"},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "X-Custom, content-type"}},
         200,
         "OK",
         "http://page.test",
         all_methods,
         "X-Custom, content-type"},
        {"an unknown method",
         service_like(),
         {{"Origin", "http://page.test"}, {"Access-Control-Request-Method", "PROPFIND"}},
         400,
         "Disallowed CORS method",
         "http://page.test",
         all_methods,
         "<none>"},
        {"listed origin and headers",
         listed,
         {{"Origin", "http://a.test"},
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "x-key , Accept"}},
         200,
         "OK",
         "http://a.test",
         "GET, POST",
         listed_headers},
        {"everything refused",
         listed,
         {{"Origin", "http://b.test"},
          {"Access-Control-Request-Method", "PUT"},
          {"Access-Control-Request-Headers", "X-Other"}},
         400,
         "Disallowed CORS origin, method, headers",
         "<none>",
         "GET, POST",
         listed_headers},
        {"no credentials: any origin as *",
         {.allow_origins = {"*"}},
         {{"Origin", "http://page.test"}, {"Access-Control-Request-Method", "GET"}},
         200,
         "OK",
         "*",
         "GET",
         "Accept, Accept-Language, Content-Language, Content-Type"},
    };
    for (const auto& c : cases) {
        const Response response = through(c.policy, "OPTIONS", c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), c.allow_origin) << c.name;
        // The allowed methods are sent with refusals too. A policy that names no methods allows
        // GET.
        EXPECT_EQ(header(response, "Access-Control-Allow-Methods"), c.allow_methods) << c.name;
        EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), c.allow_headers) << c.name;
        EXPECT_EQ(header(response, "Access-Control-Max-Age"), "600") << c.name;
    }
    const Response preflight =
        through(service_like(), "OPTIONS",
                {{"Origin", "http://p.test"}, {"Access-Control-Request-Method", "GET"}});
    // The answer repeats the origin here as well, so caches have to keep it apart by Origin.
    EXPECT_EQ(header(preflight, "Vary"), "Origin");
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Credentials"), "true");

    // OPTIONS without a requested method is an ordinary request.
    const Response plain = through(service_like(), "OPTIONS", {{"Origin", "http://p.test"}});
    EXPECT_EQ(plain.body, "inner");
    EXPECT_EQ(header(plain, "Access-Control-Allow-Origin"), "http://p.test");
}

}  // namespace
}  // namespace vexa::http
