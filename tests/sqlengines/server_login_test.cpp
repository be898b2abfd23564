#include "sqlengines/server_login.hpp"

#include <gtest/gtest.h>

#include "models/common.hpp"

namespace vexa::sqlengines {
namespace {

models::AuthDataItem item(std::string auth_type, nlohmann::ordered_json content) {
    models::AuthDataItem result;
    result.auth_type = std::move(auth_type);
    result.auth_key = "temp";
    if (!content.is_null()) {
        result.content.emplace();
        for (const auto& [key, value] : content.items())
            result.content->insert_or_assign(key, value);
    }
    return result;
}

TEST(BasicLogin, TakesUserAndPasswordOfABasicItem) {
    const auto login = basic_login(item("basic", {{"user_name", "ivan"}, {"password", "p@ss'"}}));
    EXPECT_EQ(login.user_name, "ivan");
    EXPECT_EQ(login.password, "p@ss'");
}

TEST(BasicLogin, MissingNullOrNonTextValuesAreAbsent) {
    const auto no_content = basic_login(item("basic", nullptr));
    EXPECT_FALSE(no_content.user_name);
    EXPECT_FALSE(no_content.password);
    const auto partial = basic_login(item("basic", {{"user_name", nullptr}, {"password", 12}}));
    EXPECT_FALSE(partial.user_name);
    EXPECT_FALSE(partial.password);
}

TEST(BasicLogin, EveryOtherKindOrNoItemIsRefused) {
    for (const core::AuthItem& auth :
         {core::AuthItem{}, core::AuthItem{item("none", nullptr)},
          core::AuthItem{item("Basic", {{"user_name", "u"}})},
          core::AuthItem{item("keycloak_basic", {{"user_name", "u"}})}}) {
        try {
            (void)basic_login(auth);
            ADD_FAILURE() << "accepted " << (auth ? auth->auth_type : "no item");
        } catch (const models::KnownError& error) {
            EXPECT_EQ(error.message(), "Authentication type not supported");
            EXPECT_EQ(error.status_code(), 400);
        }
    }
}

}  // namespace
}  // namespace vexa::sqlengines
