#pragma once
// The credential kind "keycloak_basic": a user name and a password, stored as the kind "basic"
// stores them, with which a connection signs in to a Keycloak realm (the OAuth 2.0 password
// grant) and gets bearer tokens for a platform behind it. The kind's object keeps each stored
// connection's token in the state table auth_tokens (one row per connection id) and hands out
// its access token, refreshing it (the refresh-token grant) or signing in again once it has
// expired.
//
// The token endpoint is <server URL>realms/<realm>/protocol/openid-connect/token, the realm one
// percent-encoded path segment, reached through the service's HTTP client (TLS verified, 20 s to
// connect and 20 s of silence, no redirect followed: the form carries the password). Each kind
// object makes a client secret of its own, sent with every grant and never stored or logged.
//
// What the cache holds and when it counts:
//   - a row's content is the token's JSON encrypted under the installation key; the JSON also
//     names its `source`, an HMAC under the installation key of the token URL, the client id, the
//     credential item's key, the user name and the password. A row whose source differs (another
//     server, realm, client, item or login) or is missing counts as no token;
//   - only a stored connection with a stored credential item (auth_id above 0) is cached: the
//     unsaved items of a connection form sign in and store nothing;
//   - one sign-in or refresh at a time per connection id, across every object of the process;
//   - an access token holding a control character is refused: it never reaches a header.
//
// A kind object is used by one thread at a time; the cache and its locks are shared safely.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth_base.hpp"
#include "models/auth.hpp"
#include "models/common.hpp"
#include "util/error.hpp"

namespace vexa::auth_engines {

// ---- failures of the OpenID exchange ----

//! A grant that failed. Its one argument, and its text, is "<status>: <error>: <description>"
//! (the endpoint's `error` and `error_description`, else its body), or for no answer at all the
//! client's failure.
class KeycloakError : public util::Error {
  public:
    KeycloakError(std::string message, std::optional<long> response_code,
                  std::source_location where = std::source_location::current());
    //! The answer's status; none when there was no answer.
    [[nodiscard]] std::optional<long> response_code() const noexcept { return response_code_; }

  private:
    std::optional<long> response_code_;
};
//! No answer: the server could not be reached, the TLS check failed, a wait ran out.
class KeycloakConnectionError : public KeycloakError {
  public:
    using KeycloakError::KeycloakError;
};
//! An answer of status 401: the login or the client was refused.
class KeycloakAuthenticationError : public KeycloakError {
  public:
    using KeycloakError::KeycloakError;
};
//! Any other answer than 200, or a 200 that is no JSON.
class KeycloakPostError : public KeycloakError {
  public:
    using KeycloakError::KeycloakError;
};

// ---- the kind ----

class BasicKeycloakAuthType {
  public:
    static constexpr std::string_view name = "keycloak_basic";

    //! No Keycloak client yet; a new client secret: 8 random bytes in URL-safe base64 without
    //! "=" (11 characters).
    explicit BasicKeycloakAuthType(std::string scope = "openid");

    //! Sets the Keycloak client up for the server `url` (the token endpoint is under it as
    //! "realms/..."), `client_id` and `realm`. Sends nothing.
    void init(std::string url, std::string client_id, std::string realm);
    [[nodiscard]] bool initialised() const noexcept { return token_url_.has_value(); }
    //! <url>realms/<realm percent-encoded>/protocol/openid-connect/token. Requires init().
    [[nodiscard]] const std::string& token_url() const;
    [[nodiscard]] const std::string& scope() const noexcept { return scope_; }

    //! The password grant with the item's user_name and password (a missing one is not sent):
    //! logs "Login". Throws std::logic_error before init(), the Keycloak kinds above, and what
    //! convert_raw_token throws.
    [[nodiscard]] models::OpenIDToken login(const models::AuthDataItem& auth) const;
    //! The refresh-token grant: logs "Refresh". Throws as login().
    [[nodiscard]] models::OpenIDToken refresh(const std::string& refresh_token) const;

    //! The access token to send for the connection `connection_id` signed in with `auth` (its
    //! content decrypted): the cached one while it lasts, else one by a refresh or a new
    //! sign-in, at most two grants a call (a new token that is expired at once is refreshed or
    //! replaced once, and not tested again). Logged as a call, the item without its content;
    //! "loaded token", "Got new token", "Token is expired", "Got refreshed token" at debug
    //! level. Without a connection id or a stored item (auth_id 0) nothing is read or stored.
    //! Throws what login() and refresh() throw (the cached row then stays as it was), and the
    //! state database's errors.
    [[nodiscard]] std::string get_access_token(const models::AuthDataItem& auth,
                                               std::optional<std::int64_t> connection_id);

    //! The source a cached row of `auth`'s sign-in names (see above), 64 hex digits. Requires
    //! init().
    [[nodiscard]] std::string token_source(const models::AuthDataItem& auth) const;

    //! The form of the kind: that of "basic" (user_name "Имя" required, password "Пароль"
    //! hidden).
    static std::vector<models::UserOption> get_options();

  private:
    std::string scope_;
    std::string client_secret_;
    std::optional<std::string> client_id_;
    std::optional<std::string> token_url_;
};

//! How the log shows a kind object: never its secret.
std::string log_repr(const BasicKeycloakAuthType& kind);

// ---- the token cache ----

//! Replaces the row of `connection_id` by `token` bound to `source`, encrypted under the
//! installation key; delete and insert in one transaction.
void store_token(std::int64_t connection_id, const models::OpenIDToken& token,
                 std::string_view source);

//! The cached token of `connection_id` made for `source`, or none: no row, a null or empty
//! content, a text that is no JSON ("Wrong token" and the reason at info level), a row made for
//! another source or for none ("Token source changed" at info level). Content that does not
//! decrypt under the installation key is read as it stands. The first row read counts. Throws
//! util::ValidationError, without the tokens' values, for a JSON object that is no token.
[[nodiscard]] std::optional<models::OpenIDToken> get_openid_token_record(std::int64_t connection_id,
                                                                         std::string_view source);

//! The token of a token endpoint's answer: `access_token` and `refresh_token` required texts,
//! the access token free of control characters, the lifetimes `expires_in` and
//! `refresh_expires_in` in seconds (0 when absent) counted from now. Throws
//! util::ValidationError (without the tokens' values) for missing or wrong token texts,
//! util::ValueError for an access token with a control character, util::TypeError for a
//! lifetime that is no number.
[[nodiscard]] models::OpenIDToken convert_raw_token(const nlohmann::ordered_json& raw_token);

//! Registers the kind "keycloak_basic" (class BasicKeycloakAuthType, storage class "basic") in
//! `registry`; the storage class must be registered already (register_basic).
void register_keycloak(core::auth_base::AuthRegistry& registry = core::auth_base::auth_registry());

}  // namespace vexa::auth_engines
