#pragma once
// The everyday credential kinds: "basic" (a user name and a password, both stored encrypted;
// only the user name is shown decrypted in the add-in's dialogs) and "none" (no credentials,
// the default kind whose one item every connection without credentials uses), with their
// storage classes "basic" and "api_key" (one secret under "password"; no kind uses it).
//
// Nothing is registered at load: start-up calls register_basic() once, before the first
// request. The class objects are built on first use and shared; thread-safe.

#include <memory>
#include <string_view>
#include <vector>

#include "catalogue/auth_base.hpp"
#include "models/common.hpp"

namespace vexa::auth_engines {

//! The storage class "basic": options user_name and password, both encrypted; user_name may be
//! decrypted for display. The Keycloak kind keeps its items in it too.
std::shared_ptr<const catalogue::auth_base::AuthData> basic_auth_data();
//! The storage class "api_key": the one encrypted option password.
std::shared_ptr<const catalogue::auth_base::AuthData> api_key_auth_data();

//! The kind "basic".
struct BasicAuthType {
    static constexpr std::string_view name = "basic";
    //! A new list of the two options: "user_name" ("Имя", required) and then "password"
    //! ("Пароль", hide_value), both text.
    static std::vector<models::UserOption> get_options();
};

//! The kind "none": no storage class, the empty form.
struct NoneAuthType {
    static constexpr std::string_view name = "none";
};

//! Registers, in this order, the storage classes BasicAuthData and APIKeyAuthData and the kinds
//! BasicAuthType and NoneAuthType in `registry`.
void register_basic(
    catalogue::auth_base::AuthRegistry& registry = catalogue::auth_base::auth_registry());

}  // namespace vexa::auth_engines
