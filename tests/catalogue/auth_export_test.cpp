// Credential items carried from one installation to another in an interchange file: both
// installations are real data folders with their own key files and state databases, switched
// as a process switches them at start.

#include <gtest/gtest.h>

#include "catalogue/auth_base.hpp"
#include "core/crypto.hpp"
#include "support/credential_env.hpp"

namespace vexa::catalogue::auth_base {

using core::decrypt;
using core::encrypt;

namespace {

using Json = nlohmann::ordered_json;
using models::AuthDataParams;
using test::k_test_key_iterations;

constexpr const char* k_user = "bob-export-user";
constexpr const char* k_password = "export-s3cret-pw";

// Both installations live in one process, and use() decides which one the calls that follow work
// on.
class CredentialTransfer : public test::CredentialTest {
  protected:
    // The auth list of an interchange file as it is written and read back.
    static std::vector<AuthDataParams> through_file(const std::vector<AuthDataParams>& items) {
        // The items pass through JSON text and back, so whatever the text form cannot carry is
        // lost here as it would be in a real file.
        Json list = Json::array();
        for (const auto& item : items) list.push_back(util::to_json(item));
        return util::from_json<std::vector<AuthDataParams>>(Json::parse(list.dump()));
    }
    // Writes the answers as "key=answer;" in map order, so one string comparison checks keys,
    // answers and their order.
    static std::string answers(const util::OrderedMap<std::string>& map) {
        std::string out;
        for (const auto& [key, answer] : map) out += key + "=" + answer + ";";
        return out;
    }
};

TEST_F(CredentialTransfer, ExportImportBetweenInstallations) {
    const Installation source = make_installation("source");
    const Installation target = make_installation("target");
    // If both keys were equal, a secret copied over without encrypting it again would still load
    // at the target, and the test would prove nothing.
    ASSERT_NE(source.keys.encryption_key, target.keys.encryption_key);
    ASSERT_EQ(source.keys.salt, target.keys.salt);

    use(source);
    const std::string item_key = store_new(util::from_json<AuthDataParams>(
        {{"name", "warehouse"},
         {"auth_type", "basic"},
         {"content", {{"user_name", k_user}, {"password", k_password}}}}));
    // Export decrypts with the installation key and encrypts again with the key made from the
    // password, so the file does not depend on the source's key.
    const auto exported = export_(password_key("the password"), {.key = item_key});
    ASSERT_TRUE(exported);
    // Counts just the fields that were set: five, one fewer than the six columns of the table.
    EXPECT_EQ(util::to_json(*exported, {.exclude_unset = true}).size(), 5u);
    EXPECT_EQ(exported->auth_key, item_key);
    const auto none = export_(password_key("the password"), {.key = "none"});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->content.has_value());
    EXPECT_FALSE(export_(password_key("the password"), {.key = "missing"}).has_value());
    const std::vector<AuthDataParams> file = through_file({*exported, *none});
    const std::string sent_password = file[0].content->at("password").get<std::string>();
    EXPECT_EQ(decrypt(sent_password, password_key("the password")), k_password);
    // The source's own key no longer opens the exported value, which shows that it was not copied
    // from the row as it stood.
    EXPECT_EQ(decrypt(sent_password, source.keys.encryption_key), std::nullopt);

    // From here on the database and the keys are the target's, so the item stored above is not
    // there yet.
    use(target);
    // Runs the query anew at each call, giving a snapshot of the table at that moment.
    const auto untouched = [&] { return state_db()->execute("SELECT * FROM auth_data"); };
    const auto before = untouched();
    // A wrong password shows only where there is a secret to decrypt. The item "none" has no
    // content, so it is overwritten all the same.
    EXPECT_EQ(answers(import_items(password_key("another password"), file)),
              item_key + "=wrong password;none=overwritten;");
    // Just the number of rows is compared, because the default row was written to.
    EXPECT_EQ(untouched().size(), before.size());
    EXPECT_FALSE(get_id(item_key).has_value());

    // The last argument turns overwriting off, so the default item that the target already has is
    // left alone.
    EXPECT_EQ(answers(import_items(password_key("the password"), file, false)),
              item_key + "=imported;none=already exists;");
    const auto imported = load({.key = item_key});
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->name, "warehouse");
    // Loading uses the target's own key, so the import must have encrypted the secrets again for
    // this installation.
    EXPECT_EQ(imported->content,
              util::JsonObject({{"user_name", k_user}, {"password", k_password}}));

    // The key was kept, so a second import finds the item.
    const auto after_import = untouched();
    EXPECT_EQ(answers(import_items(password_key("the password"), file, false)),
              item_key + "=already exists;none=already exists;");
    // Whole rows are compared this time, since nothing may be written when both items exist.
    EXPECT_EQ(untouched(), after_import);

    EXPECT_EQ(log().find(k_password), std::string::npos);
    EXPECT_EQ(log().find(k_user), std::string::npos);
}

// Replacing merges three ways: the name stays as stored, the description comes from the file, and
// the content takes the file's user_name but keeps the stored password.
TEST_F(CredentialTransfer, ReplacingKeepsTheStoredNameAndTheOptionsTheFileLacks) {
    const std::string item_key = store_new(util::from_json<AuthDataParams>(
        {{"name", "stored name"},
         {"auth_type", "basic"},
         {"content", {{"user_name", "old user"}, {"password", k_password}}}}));
    // Serves both to encrypt the incoming value by hand and to import it; with two different keys
    // the answer would be "wrong password".
    const std::string export_key = password_key("pw");
    AuthDataParams incoming = util::from_json<AuthDataParams>(
        {{"name", "file name"},
         {"auth_type", "basic"},
         {"auth_key", item_key},
         {"description", "from the file"},
         {"content", {{"user_name", *encrypt(std::string("new user"), export_key)}}}});
    EXPECT_EQ(answers(import_items(export_key, {incoming})), item_key + "=overwritten;");
    const auto item = load({.key = item_key});
    EXPECT_EQ(item->name, "stored name");
    EXPECT_EQ(item->description, "from the file");
    EXPECT_EQ(item->content,
              util::JsonObject({{"user_name", "new user"}, {"password", k_password}}));
}

// An item that cannot be read gets its own answer and does not stop the ones after it.
TEST_F(CredentialTransfer, EachItemIsAnsweredOnItsOwn) {
    const std::string export_key = password_key("pw");
    const auto item = [](Json json) { return util::from_json<AuthDataParams>(json); };
    const std::vector<AuthDataParams> file = {
        item({{"auth_type", "kerberos"},
              {"auth_key", "k-unregistered"},
              {"content", {{"password", "x"}}}}),
        item({{"auth_type", "basic"},
              {"auth_key", "k-clear"},
              {"content", {{"password", "not encrypted"}}}}),
        item({{"auth_type", "basic"}, {"auth_key", "k-empty"}, {"content", nullptr}}),
        item({{"auth_type", "basic"},
              {"auth_key", "k-good"},
              {"content",
               {{"user_name", *encrypt(std::string("u"), export_key)}, {"password", nullptr}}}}),
        item({{"auth_type", "basic"},
              {"auth_key", "k-good"},
              {"content", {{"password", "broken"}}}}),
        item({{"auth_type", "basic"},
              {"content", {{"user_name", *encrypt(std::string("keyless"), export_key)}}}}),
    };
    const util::OrderedMap<std::string> result = import_items(export_key, file);
    // Six items give five answers, because two of them share the key "k-good".
    ASSERT_EQ(result.size(), 5u);
    std::string first_four;
    // Answers follow the order of the file. The fifth is left out because its key is generated and
    // cannot be written down beforehand.
    for (auto it = result.begin(); it != result.begin() + 4; ++it) {
        first_four += it->first + "=" + it->second + ";";
    }
    // The later answer for a key replaces the earlier one in its place.
    EXPECT_EQ(first_four,
              "k-unregistered=wrong password;k-clear=wrong password;k-empty=imported;"
              "k-good=wrong password;");
    // The second "k-good" item failed without touching the row, so the content of the first is
    // still there, its null password included.
    const auto good = load({.key = "k-good"});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->content, util::JsonObject({{"user_name", "u"}, {"password", nullptr}}));
    EXPECT_FALSE(get_id("k-clear").has_value());

    // An item without a key is stored under a new one, which the answer names.
    const auto& [new_key, answer] = *(result.begin() + 4);
    EXPECT_EQ(answer, "imported");
    EXPECT_EQ(load({.key = new_key})->content->at("user_name"), "keyless");

    EXPECT_TRUE(import_items(export_key, {}).empty());
}

}  // namespace
}  // namespace vexa::catalogue::auth_base
