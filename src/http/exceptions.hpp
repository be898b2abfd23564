#pragma once
// The errors the web layer answers itself, and the layer that answers them. It sits just outside
// the router, inside every middleware: a handler's HttpError becomes {"detail": detail} with its
// status, a request that does not fit its route's declarations becomes 422 with the list of
// problems, and neither reaches the exception middleware. Everything else passes through.

#include <nlohmann/json.hpp>
#include <source_location>
#include <vector>

#include "http/pipeline.hpp"
#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::http {

//! The parameters or the body of a request do not fit the route: every problem found, with its
//! location starting "query", "path" or "body".
class RequestValidationError : public util::Error {
  public:
    explicit RequestValidationError(std::vector<util::ErrorDetail> errors,
                                    std::source_location where = std::source_location::current());

    [[nodiscard]] const std::vector<util::ErrorDetail>& errors() const noexcept { return errors_; }
    //! The problems as the 422 answer lists them.
    [[nodiscard]] nlohmann::ordered_json errors_json() const;

  private:
    std::vector<util::ErrorDetail> errors_;
};

//! The answer to an HttpError: its status and {"detail": detail}.
[[nodiscard]] Response http_error_response(const util::HttpError& error);
//! The answer to a RequestValidationError: 422 {"detail": [...]}.
[[nodiscard]] Response validation_error_response(const RequestValidationError& error);

//! The layer that answers the two errors above.
[[nodiscard]] Layer exception_layer();

}  // namespace vexa::http
