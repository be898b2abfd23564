#include "sqlengines/server_login.hpp"

#include <string_view>

namespace vexa::sqlengines {

namespace {

std::optional<std::string> content_text(const models::AuthDataItem& item, std::string_view name) {
    if (!item.content) return std::nullopt;
    auto it = item.content->find(name);
    if (it == item.content->end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

}  // namespace

BasicLogin basic_login(const core::AuthItem& auth) {
    if (!auth || auth->auth_type != "basic")
        throw models::KnownError("Authentication type not supported");
    return {.user_name = content_text(*auth, "user_name"),
            .password = content_text(*auth, "password")};
}

std::vector<models::UserOption> server_options(std::int64_t default_port) {
    std::vector<models::UserOption> options = models::net_options();
    options.push_back(models::database_option());
    using models::UserOption;
    models::change_option(options, "port", &UserOption::default_value,
                          models::OptionDefault(default_port));
    models::change_option(options, "database", &UserOption::call,
                          std::string(k_update_option_call));
    models::change_option(options, "database", &UserOption::call_params,
                          std::vector<std::string>{"host", "port"});
    return options;
}

std::optional<std::int64_t> option_int(const util::JsonObject& options, std::string_view name) {
    const auto it = options.find(name);
    if (it == options.end() || !it->second.is_number_integer()) return std::nullopt;
    return it->second.get<std::int64_t>();
}

}  // namespace vexa::sqlengines
