#pragma once
// The role settings and the role access check: who runs the service under which role model,
// and whether free SQL may be written or run on a connection without a signed query.
//
// The settings are one record, read once at start-up (init_role_settings) from two files of the
// etc folder and then only read, from any thread:
//   - role_model.json (the installation's): an object with the optional text members
//     "role_model", "org_pub_key" and "org_pvt_key"; without the file all three stay none, the
//     check lets everything through and query signatures are not required;
//   - users.json: {"users": [{"name", "public", "private", "signature", "role"}, ...]}; the
//     entries whose "name" equals the last component of the running user's home folder set
//     user_pub_key, user_pvt_key, user_pub_sign and role, the last such entry winning.
// The check needs the kind of an engine by name: the engine registry supplies it through
// set_engine_kind_lookup() at start-up; until then no engine name is known.

#include <boost/describe.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/connection.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::roles {

//! The role settings; every field text or none.
struct RoleSettings {
    std::optional<std::string> role_model = std::nullopt;   //!< only "user/dev" restricts anything
    std::optional<std::string> org_pvt_key = std::nullopt;  //!< held only; nothing reads it
    std::optional<std::string> org_pub_key =
        std::nullopt;  //!< PEM; verifies the users' public keys
    std::optional<std::string> user_pub_key = std::nullopt;
    std::optional<std::string> user_pvt_key =
        std::nullopt;  //!< PEM, no password: signs saved queries
    std::optional<std::string> user_pub_sign =
        std::nullopt;                                //!< base64: the organisation's signature
    std::optional<std::string> role = std::nullopt;  //!< "dev" lifts the restriction of "user/dev"
    std::optional<std::string> author = std::nullopt;  //!< "<login> on <node name>"
    util::FieldSet fields_set = {};

    bool log_hides(std::string_view field) const {
        return field == "org_pvt_key" || field == "user_pvt_key";
    }
};
BOOST_DESCRIBE_STRUCT(RoleSettings, (),
                      (role_model, org_pvt_key, org_pub_key, user_pub_key, user_pvt_key,
                       user_pub_sign, role, author))

//! The role model that restricts, and the role that lifts it.
inline constexpr std::string_view k_user_dev = "user/dev";
inline constexpr std::string_view k_dev = "dev";

//! Reads the role settings from role_model.json and users.json in `etc_dir` for the user
//! `user_name`, with `author` as given. A missing file is no error. Throws nlohmann's
//! parse_error for a file that is not JSON, util::ValidationError for a role_model.json that is
//! no object of texts, and std::invalid_argument for a "users" member that is no array or an
//! entry that is no object, has no text "name" or holds a member that is no text.
[[nodiscard]] RoleSettings load_role_settings(const std::filesystem::path& etc_dir,
                                              std::string_view user_name, std::string author);

//! The login name of the running user (LOGNAME, USER, LNAME, USERNAME, else the account's
//! name), " on ", and the machine's network node name.
[[nodiscard]] std::string author_line();

//! Start-up's call: load_role_settings() from compat's get_etc_dir() for the last component of
//! the home folder with author_line(), installed as the settings in force. Throws what
//! load_role_settings() throws; the service does not start then.
void init_role_settings();

//! Installs `settings` as the settings in force.
void set_role_settings(RoleSettings settings);
//! The settings in force: every field none until some are installed.
[[nodiscard]] std::shared_ptr<const RoleSettings> role_settings();

//! The kind of the engine registered under a name (exactly as given), or none.
using EngineKindLookup =
    std::function<std::optional<models::ConnectionKind>(std::string_view engine)>;
//! Installs the engine registry's lookup; start-up calls it once, before the first request.
void set_engine_kind_lookup(EngineKindLookup lookup);

//! Which connection a check is about; callers give one of the three.
struct RoleAccessQuery {
    std::optional<std::int64_t> connection_id = std::nullopt;
    std::optional<std::string> connection_engine = std::nullopt;
    std::optional<models::ConnectionKind> connection_kind = std::nullopt;
};

//! Whether free SQL may be written or run on the connection: always, unless the role model is
//! exactly "user/dev" and the role is not exactly "dev"; then only on a connection whose kind
//! is not sql. The kind given decides alone; else the engine name's kind; else the kind of the
//! engine of the stored connection with the id (one read of `connections`). False with no
//! argument, for an id with no row or a null engine, and for an engine name no engine has.
//! Throws the state database's errors.
[[nodiscard]] bool check_role_access(const RoleAccessQuery& query = {});

}  // namespace vexa::catalogue::roles
