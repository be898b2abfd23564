#include "sqlengines/server_login.hpp"

#include <string_view>

#include "models/common.hpp"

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

}  // namespace vexa::sqlengines
