#pragma once
// The credential records. NewAuthData is the body that creates a credential item; AuthDataParams
// the editable form of an item (edit bodies, what the credential store writes, what travels in
// connection interchange files); AuthDataItem a stored item as the store loads it; OpenIDToken
// an OpenID access token with its refresh token and the two local wall-clock instants at which
// they stop being usable.
//
// All four travel through the record codec (util/record.hpp) and remember their given fields.
// `content` is the credential kind's option values; the log never shows it (log_hides), since
// a loaded item holds its secrets decrypted. Plain values: safe to share once built.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/datetime.hpp"
#include "util/record.hpp"

namespace vexa::models {

struct AuthDataParams;

//! The body of a request that creates a credential item.
struct NewAuthData {
    std::optional<std::string> name;
    std::string auth_type;  //!< registry name of the credential kind ("basic")
    std::optional<std::string> description;
    std::optional<util::JsonObject> content;  //!< option name -> value
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {{.member = "auth_type", .required = true}};

    //! The editable form with the four fields copied, all of them given; `auth_key` stays
    //! none and not given, so the store assigns the key.
    AuthDataParams to_params() const;

    bool log_hides(std::string_view field) const { return field == "content"; }
};
BOOST_DESCRIBE_STRUCT(NewAuthData, (), (name, auth_type, description, content))

//! A credential item as a caller gives it; every field optional.
struct AuthDataParams {
    std::optional<std::string> name;
    std::optional<std::string> auth_type;
    std::optional<std::string> auth_key;
    std::optional<std::string> description;
    std::optional<util::JsonObject> content;
    util::FieldSet fields_set;

    bool log_hides(std::string_view field) const { return field == "content"; }
};
BOOST_DESCRIBE_STRUCT(AuthDataParams, (), (name, auth_type, auth_key, description, content))

//! A stored credential item; in a loaded item the store has decrypted the kind's secrets.
struct AuthDataItem {
    std::optional<std::string> name;
    std::int64_t auth_id = 0;  //!< row id in auth_data; 0 for an item that is not stored
    std::string auth_type;
    std::string auth_key;  //!< "temp" for an item that is not stored
    std::optional<std::string> description;
    std::optional<util::JsonObject> content;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "auth_id", .required = true},
        {.member = "auth_type", .required = true},
        {.member = "auth_key", .required = true},
    };

    //! An unstored item (auth_id 0, auth_key "temp") with the name, kind, description and
    //! content of `params`; their auth_key is not used. Throws util::ValidationError when
    //! `params` has no auth_type.
    static AuthDataItem from_params(const AuthDataParams& params);
    //! The editable form: name, auth_type, auth_key, description and content, all given;
    //! auth_id is dropped.
    AuthDataParams to_params() const;

    bool log_hides(std::string_view field) const { return field == "content"; }
};
BOOST_DESCRIBE_STRUCT(AuthDataItem, (), (name, auth_id, auth_type, auth_key, description, content))

//! An OpenID token. Both instants are naive local wall-clock times and default to the moment
//! the record is made.
struct OpenIDToken {
    std::string access_token;
    std::string refresh_token;
    util::DateTime expires = util::DateTime::now_local();
    util::DateTime refresh_expires = util::DateTime::now_local();
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "access_token", .required = true},
        {.member = "refresh_token", .required = true},
        {.member = "expires", .computed_default = true},
        {.member = "refresh_expires", .computed_default = true},
    };

    //! Moves `expires` by expires_in - 1 seconds and `refresh_expires` by
    //! refresh_expires_in - 1 seconds, from whatever they hold.
    void add_timeout(std::int64_t expires_in, std::int64_t refresh_expires_in);
    //! Whether the current local time is later than `expires` (at exactly it: not yet).
    bool is_expired() const;
    //! Whether the current local time is later than `refresh_expires`.
    bool is_refresh_expired() const;
};
BOOST_DESCRIBE_STRUCT(OpenIDToken, (), (access_token, refresh_token, expires, refresh_expires))

}  // namespace vexa::models
