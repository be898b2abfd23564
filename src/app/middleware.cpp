/*
 * Wraps the inner layers in one try block, gathers what an escaping exception tells, and builds
 * the log records and the JSON answer after the catch has ended.
 */
#include "app/middleware.hpp"

#include <memory>
#include <stdexcept>

#include "util/error.hpp"

namespace vexa::app {
namespace {

using Json = nlohmann::ordered_json;

Json json_list(const auto& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

http::Layer catch_exceptions_middleware(MiddlewareHooks hooks) {
    // Checked at set-up because calling an empty std::function throws, which would otherwise
    // happen in the middle of handling another error.
    if (!hooks.known_error || !hooks.info_log || !hooks.error_log) {
        throw std::invalid_argument("catch_exceptions_middleware needs all its hooks");
    }
    // Copies of the returned layer share this one constant set of hooks.
    auto shared = std::make_shared<const MiddlewareHooks>(std::move(hooks));
    return [shared](http::Request& request, const http::Handler& next) -> http::Response {
        const MiddlewareHooks& h = *shared;
        std::optional<KnownErrorFields> known;
        util::ErrorInfo error;
        try {
            return next(request);
        } catch (const std::exception& e) {
            // Everything needed is taken out here, since the exception may be gone once the catch
            // block ends.
            known = h.known_error(e);
            error = util::describe(e);
        } catch (...) {
            // Reached by thrown values outside std::exception; `known` stays empty, so they answer
            // 500.
            error = util::describe_current_exception();
        }
        const Json args = json_list(error.args);
        const Json trace = json_list(util::trace_lines(error.frames));
        if (known) {
            h.info_log("Known Error");
            h.info_log(args);
            h.info_log(trace);
            return http::json_response(
                {{"type", "KnownError"}, {"message", known->message}, {"info", known->info}},
                known->status_code);
        }
        h.error_log(args);
        h.error_log(trace);
        return http::json_response(
            {{"type", error.type_name}, {"detail", error.args_text()}, {"trace", trace}}, 500);
    };
}

}  // namespace vexa::app
