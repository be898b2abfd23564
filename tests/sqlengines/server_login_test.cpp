/*
 * Turns a stored credential into a user and password, builds the options that server engines
 * share, and reads single values out of an option map. The login tests feed credentials made by
 * item into basic_login, which accepts one kind and throws a KnownError for the others. The option
 * tests need no engine and no server: they look at the returned list and at a map filled by hand.
 */
#include "sqlengines/server_login.hpp"

#include <gtest/gtest.h>

#include "core/connection.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

models::AuthDataItem item(std::string auth_type, nlohmann::ordered_json content) {
    models::AuthDataItem result;
    result.auth_type = std::move(auth_type);
    result.auth_key = "temp";
    // A null content leaves the field unset, which is different from an empty object; the test of
    // absent values relies on it.
    if (!content.is_null()) {
        result.content.emplace();
        for (const auto& [key, value] : content.items())
            result.content->insert_or_assign(key, value);
    }
    return result;
}

TEST(BasicLogin, TakesUserAndPasswordOfABasicItem) {
    // The quote in the password comes back unchanged: no escaping happens at this stage.
    const auto login = basic_login(item("basic", {{"user_name", "ivan"}, {"password", "p@ss'"}}));
    EXPECT_EQ(login.user_name, "ivan");
    EXPECT_EQ(login.password, "p@ss'");
}

TEST(BasicLogin, MissingNullOrNonTextValuesAreAbsent) {
    const auto no_content = basic_login(item("basic", nullptr));
    EXPECT_FALSE(no_content.user_name);
    EXPECT_FALSE(no_content.password);
    // A number is not turned into text here: password 12 reads as absent, whereas option_text
    // below gives "10" for a numeric host.
    const auto partial = basic_login(item("basic", {{"user_name", nullptr}, {"password", 12}}));
    EXPECT_FALSE(partial.user_name);
    EXPECT_FALSE(partial.password);
}

TEST(BasicLogin, EveryOtherKindOrNoItemIsRefused) {
    // The kind is compared exactly, so "Basic" with a capital letter is refused although it has a
    // user name.
    for (const core::AuthItem& auth :
         {core::AuthItem{}, core::AuthItem{item("none", nullptr)},
          core::AuthItem{item("Basic", {{"user_name", "u"}})},
          core::AuthItem{item("keycloak_basic", {{"user_name", "u"}})}}) {
        try {
            (void)basic_login(auth);
            // Records the failure without leaving the loop, so the remaining kinds are still
            // tried.
            ADD_FAILURE() << "accepted " << (auth ? auth->auth_type : "no item");
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.message(), "Authentication type not supported");
            EXPECT_EQ(error.status_code(), 400);
        }
    }
}

TEST(ServerOptions, HostPortAndDatabaseWithItsPickList) {
    const auto options = server_options(3306);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].name, "host");
    EXPECT_TRUE(options[0].required);
    EXPECT_EQ(options[1].name, "port");
    EXPECT_EQ(std::get<std::int64_t>(*options[1].default_value), 3306);
    EXPECT_EQ(options[2].name, "database");
    EXPECT_EQ(options[2].call, "/connection/update_custom_option");
    EXPECT_EQ(options[2].call_params, (std::vector<std::string>{"host", "port"}));
    // The shared presets are copies, left as they were.
    EXPECT_FALSE(models::port_option().default_value);
    EXPECT_FALSE(models::database_option().call);
}

TEST(ServerOptions, ValuesReadFromTheOptionMap) {
    util::JsonObject options;
    options.insert_or_assign("host", "db");
    options.insert_or_assign("numeric_host", 10);
    options.insert_or_assign("none", nullptr);
    options.insert_or_assign("port", 5433);
    options.insert_or_assign("text_port", "5433");
    EXPECT_EQ(core::option_text(options, "host"), "db");
    EXPECT_EQ(core::option_text(options, "numeric_host"), "10");
    EXPECT_FALSE(core::option_text(options, "none"));
    EXPECT_FALSE(core::option_text(options, "missing"));
    EXPECT_EQ(option_int(options, "port"), 5433);
    // The text "5433" is not parsed: option_int takes numbers only, and an absent key reads the
    // same as a wrong type.
    EXPECT_FALSE(option_int(options, "text_port"));
    EXPECT_FALSE(option_int(options, "missing"));
}

}  // namespace
}  // namespace vexa::sqlengines
