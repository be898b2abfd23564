/*
 * Builds a user-facing error, copying its text into the base's arguments before the member takes
 * the original by move.
 */
#include "util/known_error.hpp"

namespace vexa::util {

KnownError::KnownError(std::string message, nlohmann::ordered_json info, int status_code,
                       std::source_location where)
    : Error(where, {nlohmann::ordered_json(message)}),
      message_(std::move(message)),
      info_(std::move(info)),
      status_code_(status_code) {}

}  // namespace vexa::util
