/*
 * Builds one Cors object from a CorsPolicy when the layer is made; calls of the layer then only
 * read it. A request without Origin goes straight on, a preflight ends in preflight() without
 * reaching the next handler, and other requests run first and have their answer completed by
 * add_headers(). Both methods dereference the Origin header unchecked, and preflight() also the
 * requested method, so the layer must test for them first.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "util/ascii.hpp"

namespace vexa::http {
namespace {

// Compares byte for byte. Origins and methods must therefore match in letter case too, while
// header names are lowercased on both sides before they get here.
bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// The result is a view into `text`, so it is valid only as long as those characters; a blank item
// becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// What the layer works out once from its policy.
struct Cors {
    explicit Cors(CorsPolicy p) : policy(std::move(p)) {
        allow_all_origins = contains(policy.allow_origins, "*");
        allow_all_headers = contains(policy.allow_headers, "*");
        if (contains(policy.allow_methods, "*")) {
            policy.allow_methods = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
        }
        // The set sorts the names and drops exact duplicates: allowing "X-Id" and "Accept" yields
        // Accept, Accept-Language, Content-Language, Content-Type, X-Id. One list keeps the
        // spelling for the answer, the other is lowercase for matching.
        std::set<std::string> headers = {"Accept", "Accept-Language", "Content-Language",
                                         "Content-Type"};
        headers.insert(policy.allow_headers.begin(), policy.allow_headers.end());
        for (const auto& name : headers) {
            allowed_headers.push_back(name);
            allowed_headers_lower.push_back(util::ascii_lower(name));
        }
        // Decides whether a preflight names the caller's origin instead of "*", which happens with
        // a limited origin list or with credentials.
        explicit_origin = !allow_all_origins || policy.allow_credentials;
    }

    bool origin_allowed(std::string_view origin) const {
        return allow_all_origins || contains(policy.allow_origins, origin);
    }

    Response preflight(const Request& request) const {
        const std::string origin(*request.headers.get("Origin"));
        const std::string method(*request.headers.get("Access-Control-Request-Method"));
        const auto asked_headers = request.headers.get("Access-Control-Request-Headers");
        Headers headers;
        // Vary is set even when the origin is then refused, because the answer depends on Origin
        // either way and a cache must not reuse it for another one.
        if (explicit_origin) {
            headers.set("Vary", "Origin");
        } else {
            headers.set("Access-Control-Allow-Origin", "*");
        }
        headers.set("Access-Control-Allow-Methods", join(policy.allow_methods));
        headers.set("Access-Control-Max-Age", std::to_string(policy.max_age));
        if (!allow_all_headers) {
            headers.set("Access-Control-Allow-Headers", join(allowed_headers));
        }
        if (policy.allow_credentials) headers.set("Access-Control-Allow-Credentials", "true");

        std::vector<std::string> failures;
        // Without explicit_origin every origin is allowed and "*" is already set. A refused origin
        // gets no Access-Control-Allow-Origin.
        if (origin_allowed(origin)) {
            if (explicit_origin) headers.set("Access-Control-Allow-Origin", origin);
        } else {
            failures.emplace_back("origin");
        }
        if (!contains(policy.allow_methods, method)) failures.emplace_back("method");
        if (asked_headers && allow_all_headers) {
            // Allowing every header means naming back the ones asked for.
            headers.set("Access-Control-Allow-Headers", std::string(*asked_headers));
        } else if (asked_headers) {
            // Walks the comma list: "X-Id, accept" is looked up as "x-id", then "accept". For the
            // last item `comma` is npos, so substr() takes all that remains. The first unknown
            // name ends the walk, so "headers" is reported once at most.
            std::string_view rest = *asked_headers;
            while (true) {
                const auto comma = rest.find(',');
                if (!contains(allowed_headers_lower,
                              util::ascii_lower(trim(rest.substr(0, comma))))) {
                    failures.emplace_back("headers");
                    break;
                }
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        // Checks do not stop at the first failure: a bad origin and a bad header together give
        // "Disallowed CORS origin, headers".
        Response response = failures.empty()
                                ? Response::text("OK", 200)
                                : Response::text("Disallowed CORS " + join(failures), 400);
        for (const auto& [name, value] : headers) response.headers.set(name, value);
        return response;
    }

    void add_headers(const Request& request, Response& response) const {
        const std::string origin(*request.headers.get("Origin"));
        if (allow_all_origins) response.headers.set("Access-Control-Allow-Origin", "*");
        if (policy.allow_credentials) {
            response.headers.set("Access-Control-Allow-Credentials", "true");
        }
        if (!policy.expose_headers.empty()) {
            response.headers.set("Access-Control-Expose-Headers", join(policy.expose_headers));
        }
        // "*" cannot stand beside credentials or cookies: the origin itself is named instead.
        const bool name_origin =
            allow_all_origins ? policy.allow_credentials || request.headers.contains("Cookie")
                              : origin_allowed(origin);
        // Runs after the "*" above so that set() replaces it with the origin. A Vary value from
        // the handler is extended: "Accept" becomes "Accept, Origin".
        if (name_origin) {
            response.headers.set("Access-Control-Allow-Origin", origin);
            const auto vary = response.headers.get("Vary");
            response.headers.set("Vary", vary ? std::string(*vary) + ", Origin" : "Origin");
        }
    }

    CorsPolicy policy;
    bool allow_all_origins = false;
    bool allow_all_headers = false;
    bool explicit_origin = false;
    std::vector<std::string> allowed_headers;
    std::vector<std::string> allowed_headers_lower;
};

}  // namespace

Layer cors_layer(CorsPolicy policy) {
    // Copies of the lambda share this object and keep it alive; being const, it needs no lock.
    auto cors = std::make_shared<const Cors>(std::move(policy));
    return [cors](Request& request, const Handler& next) {
        if (!request.headers.contains("Origin")) return next(request);
        if (request.method == "OPTIONS" &&
            request.headers.contains("Access-Control-Request-Method")) {
            return cors->preflight(request);
        }
        // An exception from `next` skips add_headers(), so an error gets CORS headers only if a
        // layer further in has already made it a Response.
        Response response = next(request);
        cors->add_headers(request, response);
        return response;
    };
}

}  // namespace vexa::http
