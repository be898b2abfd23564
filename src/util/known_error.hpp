#pragma once
// The errors a user is meant to read, on top of the base of the error family (util/error.hpp).
//
// KnownError is the one error for failures the user is meant to read: the exception middleware
// answers it with its status_code and {"type": "KnownError", "message", "info"}, also for the
// kinds derived from it (NoEngineError). Every layer raises it, the foundation included, so it
// lives here beside the base rather than among the records.
//
// Errors are immutable once made and may be read from any thread.

#include <nlohmann/json.hpp>
#include <source_location>
#include <string>

#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::util {

//! A failure the user should read; answered with `status_code`.
class KnownError : public Error {
  public:
    explicit KnownError(std::string message, nlohmann::ordered_json info = nullptr,
                        int status_code = 400,
                        std::source_location where = std::source_location::current());
    //! The same with a described record as the context.
    template <Record R>
    KnownError(std::string message, const R& info, int status_code = 400,
               std::source_location where = std::source_location::current())
        : KnownError(std::move(message), to_json(info), status_code, where) {}

    //! The text for the user; also what() and the error's one argument.
    const std::string& message() const noexcept { return message_; }
    //! Context for the caller (an object) or null; sent unchanged in the answer.
    const nlohmann::ordered_json& info() const noexcept { return info_; }
    int status_code() const noexcept { return status_code_; }

  private:
    std::string message_;
    nlohmann::ordered_json info_;
    int status_code_;
};

//! The KnownError for an engine name under which no engine is registered (status 400, no info).
class NoEngineError : public KnownError {
  public:
    explicit NoEngineError(std::string message,
                           std::source_location where = std::source_location::current())
        : KnownError(std::move(message), nullptr, 400, where) {}
};

}  // namespace vexa::util
