#pragma once
// What the server engines share: their login, which accepts only the credential kind "basic"
// and takes the user name and password from its decrypted content (checked before any network
// activity, so an engine object with another kind of credential never reaches its server); the
// start of their option form (server, port, database with its pick-list); and the reading of
// their options' values. Stateless and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_registry.hpp"
#include "models/common.hpp"
#include "util/record.hpp"

namespace vexa::sqlengines {

//! The user name and password of a basic credential item, each none when the content lacks it
//! (or holds it as null); libpq and the MySQL client then apply their own defaults.
struct BasicLogin {
    std::optional<std::string> user_name;
    std::optional<std::string> password;
};

//! The login of `auth` when it is an item of the kind "basic" (a content value that is no text
//! counts as missing). Throws models::KnownError "Authentication type not supported" (status
//! 400) for no item or an item of any other kind.
[[nodiscard]] BasicLogin basic_login(const core::AuthItem& auth);

//! The API route that fills an option's pick-list from the server.
inline constexpr std::string_view k_update_option_call = "/connection/update_custom_option";

//! A new list of the form's first options: host and port (required, the port's default
//! `default_port`), then database with the pick-list call, which needs host and port.
[[nodiscard]] std::vector<models::UserOption> server_options(std::int64_t default_port);

//! An option's integer value; none when it is missing or no integer.
[[nodiscard]] std::optional<std::int64_t> option_int(const util::JsonObject& options,
                                                     std::string_view name);

}  // namespace vexa::sqlengines
