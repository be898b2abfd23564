/*
 * Converts credential records between their forms and keeps a token's expiry instants. A new
 * credential becomes editable parameters, from_params turns such parameters into an unstored item,
 * and to_params leads back from an item. The token checks compare the current local time with the
 * instants that add_timeout moves.
 */
#include "models/auth.hpp"

#include <chrono>

namespace vexa::models {

AuthDataParams NewAuthData::to_params() const {
    AuthDataParams params;
    util::assign(params, &AuthDataParams::name, name);
    util::assign(params, &AuthDataParams::auth_type, auth_type);
    util::assign(params, &AuthDataParams::description, description);
    util::assign(params, &AuthDataParams::content, content);
    return params;
}

AuthDataItem AuthDataItem::from_params(const AuthDataParams& params) {
    // Through the codec, so that a missing kind is the record's own validation error.
    return util::from_json<AuthDataItem>({
        {"name", util::to_json(params.name)},
        {"auth_id", 0},
        {"auth_type", util::to_json(params.auth_type)},
        {"auth_key", "temp"},
        {"description", util::to_json(params.description)},
        {"content", util::to_json(params.content)},
    });
}

AuthDataParams AuthDataItem::to_params() const {
    AuthDataParams params;
    util::assign(params, &AuthDataParams::name, name);
    util::assign(params, &AuthDataParams::auth_type, auth_type);
    // An item built by from_params passes its placeholder "temp" on here as a given key.
    util::assign(params, &AuthDataParams::auth_key, auth_key);
    util::assign(params, &AuthDataParams::description, description);
    util::assign(params, &AuthDataParams::content, content);
    return params;
}

void OpenIDToken::add_timeout(std::int64_t expires_in, std::int64_t refresh_expires_in) {
    // Each lifetime is cut by one second: 3600 adds 3599, and 0 leaves a fresh token already
    // expired. A second call adds to the first.
    expires = expires + std::chrono::seconds(expires_in - 1);
    refresh_expires = refresh_expires + std::chrono::seconds(refresh_expires_in - 1);
}

bool OpenIDToken::is_expired() const { return util::DateTime::now_local() > expires; }

bool OpenIDToken::is_refresh_expired() const {
    return util::DateTime::now_local() > refresh_expires;
}

}  // namespace vexa::models
