/*
 * Describes the plain credential kinds and the storage classes behind them, and enters both into a
 * registry. Each storage class is an immutable object built on first call and shared from then on,
 * so the pointer held by a kind and the one in the registry refer to the same object. Registration
 * adds the storage classes first and the kinds after them.
 */
#include "auth_engines/basic.hpp"

#include <string>

namespace vexa::auth_engines {

using catalogue::auth_base::AuthData;
using catalogue::auth_base::AuthType;

std::shared_ptr<const AuthData> basic_auth_data() {
    static const auto data = std::make_shared<const AuthData>(AuthData{
        .name = "basic",
        .class_name = "BasicAuthData",
        .valid_options = {"user_name", "password"},
        .encrypted_options = {"user_name", "password"},
        .allow_ui_decrypt = {"user_name"},
    });
    return data;
}

std::shared_ptr<const AuthData> api_key_auth_data() {
    static const auto data = std::make_shared<const AuthData>(AuthData{
        .name = "api_key",
        .class_name = "APIKeyAuthData",
        .valid_options = {"password"},
        .encrypted_options = {"password"},
        .allow_ui_decrypt = {},
    });
    return data;
}

std::vector<models::UserOption> BasicAuthType::get_options() {
    models::UserOption user_name;
    user_name.name = "user_name";
    user_name.display_name = "Имя";
    user_name.value_type = models::OptionValueType::str_;
    user_name.required = true;
    // Only the name is marked required here; the password keeps the record's default for that flag
    // and is hidden instead.
    models::UserOption password;
    password.name = "password";
    password.display_name = "Пароль";
    password.value_type = models::OptionValueType::str_;
    password.hide_value = true;
    return {std::move(user_name), std::move(password)};
}

void register_basic(catalogue::auth_base::AuthRegistry& registry) {
    registry.register_auth_data(basic_auth_data());
    registry.register_auth_data(api_key_auth_data());
    registry.register_auth_type(AuthType{.name = std::string(BasicAuthType::name),
                                         .class_name = "BasicAuthType",
                                         .storage_class = basic_auth_data(),
                                         .options = &BasicAuthType::get_options});
    // This kind has nothing to store and nothing to ask, so code that reads its storage class or
    // form function has to expect null.
    registry.register_auth_type(AuthType{.name = std::string(NoneAuthType::name),
                                         .class_name = "NoneAuthType",
                                         .storage_class = nullptr,
                                         .options = nullptr});
}

}  // namespace vexa::auth_engines
