/*
 * Registers the basic credential kinds in a registry local to each test and checks what they leave
 * there: the form fields as JSON, the order of the storage classes and kinds, which fields are
 * encrypted and which may be shown again, and the log lines written on the way. The logged order
 * is checked by searching forward through the log file.
 */
#include "auth_engines/basic.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "logger_conf.hpp"
#include "support/temp_dir.hpp"

namespace vexa::auth_engines {
namespace {

using Json = nlohmann::ordered_json;
using catalogue::auth_base::AuthRegistry;

TEST(BasicAuthKinds, FormsOfTheKinds) {
    AuthRegistry registry;
    register_basic(registry);
    EXPECT_TRUE(registry.get_auth_type("none")->get_options().empty());
    // The form exactly as the add-in receives it.
    Json form = Json::array();
    for (const auto& option : registry.get_auth_type("basic")->get_options()) {
        form.push_back(util::to_json(option));
    }
    // Builds the full expected field from the four parts that vary. The keys stand in the order in
    // which they must be sent, because ordered JSON compares order as well.
    const auto option = [](const char* name, const char* display, bool required, bool hide) {
        return Json({{"name", name},
                     {"display_name", display},
                     {"doc", nullptr},
                     {"value_type", "str"},
                     {"options", nullptr},
                     {"call", nullptr},
                     {"call_params", nullptr},
                     {"required", required},
                     {"user_write", true},
                     {"hide_value", hide},
                     {"hidden", false},
                     {"default_value", nullptr}});
    };
    EXPECT_EQ(form, Json::array({option("user_name", "Имя", true, false),
                                 option("password", "Пароль", false, true)}));
}

TEST(BasicAuthKinds, RegistersTwoStorageClassesAndTwoKindsInOrder) {
    test::TempDir dir;
    init_logging(dir / "log.txt", "debug");
    AuthRegistry registry;
    register_basic(registry);
    // Moves logging to another file before log.txt is read, so nothing later is added to it.
    init_logging(dir / "after.log", "error");

    std::string names;
    // Joining the names checks order, count and spelling in one comparison: storage classes first,
    // then kinds.
    for (const auto& [name, data] : registry.data_classes()) names += name + ";";
    for (const auto& [name, kind] : registry.classes()) names += name + ";";
    EXPECT_EQ(names, "basic;api_key;basic;none;");
    EXPECT_EQ(registry.default_classes(), std::vector<std::string>{"none"});
    EXPECT_EQ(registry.get_storage_class("basic"), basic_auth_data());
    // A kind that stores nothing has no storage class, and the lookup answers null for it.
    EXPECT_EQ(registry.get_storage_class("none"), nullptr);

    const auto& basic = *basic_auth_data();
    EXPECT_EQ(basic.encrypted_options, (std::vector<std::string>{"user_name", "password"}));
    // Both fields are encrypted at rest, but only the user name may be decrypted for display.
    EXPECT_EQ(basic.allow_ui_decrypt, std::vector<std::string>{"user_name"});
    EXPECT_EQ(api_key_auth_data()->encrypted_options, std::vector<std::string>{"password"});

    std::ifstream in(dir / "log.txt");
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t at = 0;
    for (const char* line : {"Registering auth data BasicAuthData\n", "  basic\n",
                             "Registering auth data APIKeyAuthData\n", "  api_key\n",
                             "Registering auth type BasicAuthType\n", "  basic\n",
                             "Registering auth type NoneAuthType\n", "  none\n"}) {
        // Each search starts at the previous hit, so the lines must appear in this order. It also
        // makes the second "  basic" match the kind's line and not the storage class's.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << log;
    }
}

}  // namespace
}  // namespace vexa::auth_engines
