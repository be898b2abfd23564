#pragma once
// The login of the server engines: they accept only the credential kind "basic", and take the
// user name and password from its decrypted content. Checked before any network activity, so
// an engine object with another kind of credential never reaches its server.
// Stateless and thread-safe.

#include <optional>
#include <string>

#include "core/engine_registry.hpp"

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

}  // namespace vexa::sqlengines
