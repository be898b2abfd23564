#pragma once
// `catch_exceptions_middleware`: the layer that turns an error escaping the inner layers into a
// JSON answer. A KnownError (any kind derived from it too) becomes
//     {"type": "KnownError", "message": ..., "info": ... or null}   with its status_code,
// after three info records: "Known Error", its argument list, its trace; any other error becomes
//     {"type": "<bare class name>", "detail": "('boom',)", "trace": ["  File ...", ...]}   500,
// after two error records: its argument list, its trace. HTTP errors and validation refusals
// never get here: the exception layer inside answers them.
//
// The known-error test and the log calls are handed in, so that the layer needs nothing of the
// modules that define them. The layer keeps no state; it runs on many threads at once.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/pipeline.hpp"

namespace vexa::app {

//! What the known-error answer shows of a KnownError.
struct KnownErrorFields {
    int status_code = 400;
    std::string message;
    //! An object, or null.
    nlohmann::ordered_json info;
};

struct MiddlewareHooks {
    //! The fields of `error` when it is a KnownError or derived from one, else nullopt.
    std::function<std::optional<KnownErrorFields>(const std::exception& error)> known_error;
    //! Write one record at info / error level of the text form of the value.
    std::function<void(const nlohmann::ordered_json& value)> info_log;
    std::function<void(const nlohmann::ordered_json& value)> error_log;
};

//! The layer; every hook must be set (std::invalid_argument otherwise).
[[nodiscard]] http::Layer catch_exceptions_middleware(MiddlewareHooks hooks);

}  // namespace vexa::app
