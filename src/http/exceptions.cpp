/*
 * Maps two exception types to JSON answers. The layer wraps the call of `next` in a try block, so
 * it sees only what is thrown during that call, and leaves building the body to the two response
 * functions, which can also be used alone.
 */
#include "http/exceptions.hpp"

namespace vexa::http {
namespace {

nlohmann::ordered_json details_json(const std::vector<util::ErrorDetail>& errors) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& detail : errors) out.push_back(detail.to_json());
    return out;
}

}  // namespace

// The base class is initialised before errors_, so details_json() still reads the full list; the
// move comes after it.
RequestValidationError::RequestValidationError(std::vector<util::ErrorDetail> errors,
                                               std::source_location where)
    : Error(where, {details_json(errors)}), errors_(std::move(errors)) {}

nlohmann::ordered_json RequestValidationError::errors_json() const { return details_json(errors_); }

Response http_error_response(const util::HttpError& error) {
    return json_response({{"detail", error.detail()}}, error.status_code());
}

Response validation_error_response(const RequestValidationError& error) {
    return json_response({{"detail", error.errors_json()}}, 422);
}

Layer exception_layer() {
    return [](Request& request, const Handler& next) {
        try {
            return next(request);
        } catch (const util::HttpError& error) {
            return http_error_response(error);
        } catch (const RequestValidationError& error) {
            return validation_error_response(error);
        }
    };
}

}  // namespace vexa::http
