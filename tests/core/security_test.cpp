/*
 * Exercises loading key material from a data directory, installing it for the whole process, and
 * encrypting record fields with it. The loading cases call start(), which derives with the test
 * iteration count and hands back both the material and the printed lines, so key, salt and
 * messages are compared together. The installation cases write their files under get_data_dir()
 * instead and go through shared state: init_key_material or set_key_material must run before
 * encryption_key(), salt() or encrypt_record.
 */
#include "core/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "compat.hpp"
#include "logger_conf.hpp"
#include "support/credential_env.hpp"
#include "util/error.hpp"

namespace vexa::core::security {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::k_test_key_iterations;

class KeyMaterialTest : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        // load_key_material does not create the directory: with a missing one it throws, as a case
        // below expects.
        fs::create_directories(data_dir());
    }
    fs::path data_dir() const { return temp_ / "data"; }

    // One start: the key material and the lines it printed.
    std::pair<KeyMaterial, std::string> start() const {
        std::ostringstream out;
        KeyMaterial material = load_key_material(data_dir(), out, k_test_key_iterations);
        return {std::move(material), out.str()};
    }
    // Uses the same iteration count as start(); with another count the keys would never match. It
    // shows which password and salt were used, while the derivation itself is pinned by the fixed
    // key further down.
    static std::string key_of(std::string_view password, std::string_view salt) {
        return get_key(password, salt, k_test_key_iterations);
    }
};

TEST_F(KeyMaterialTest, FirstStartGeneratesThePasswordAndTheSecondReadsIt) {
    const auto [first, first_lines] = start();
    // The exact text also fixes the order of the steps: salt, main key, export key.
    EXPECT_EQ(first_lines, "no salt file\nGenerating new key\nno default export key file\n");

    const fs::path main_key = data_dir() / "main_key.txt";
    const std::string password = read_file(main_key);
    ASSERT_EQ(password.size(), 22u);
    EXPECT_EQ(password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Masking with perms::all drops the set-id and sticky bits, so that just the read, write and
    // execute bits are compared, here 0600.
    EXPECT_EQ(fs::status(main_key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(first.salt, default_salt);
    EXPECT_EQ(first.encryption_key, key_of(password, default_salt));
    EXPECT_FALSE(first.default_export_key.has_value());
    // A generated password must not reach the start's output.
    EXPECT_EQ(first_lines.find(password), std::string::npos);

    const auto [second, second_lines] = start();
    EXPECT_EQ(second_lines, "no salt file\nLoading main key from " + main_key.string() +
                                "\nno default export key file\n");
    EXPECT_EQ(second.encryption_key, first.encryption_key);
    EXPECT_EQ(read_file(main_key), password);

    // A third installation makes a password of its own.
    fs::remove(main_key);
    // The salt is still the built-in one, so a different key can come only from a new password.
    EXPECT_NE(start().first.encryption_key, first.encryption_key);
}

TEST_F(KeyMaterialTest, KeyFilesAreReadWhole) {
    const struct {
        const char* what;
        // nullopt means no salt file, which selects the built-in salt; an empty string is an
        // existing empty file and gives an empty salt.
        std::optional<std::string> salt;
        std::string main_key;
        std::string expected_password;
        std::string expected_salt;
    } cases[] = {
        {"built-in salt", std::nullopt, "pw", "pw", std::string(default_salt)},
        {"salt file", "0123456789abcdef", "pw", "pw", "0123456789abcdef"},
        {"empty salt file", "", "pw", "pw", ""},
        {"salt bytes kept with their line end", "salt\r\n", "pw", "pw", "salt\r\n"},
        {"a line end is part of the password", std::nullopt, "pw\n", "pw\n",
         std::string(default_salt)},
        {"text mode reads CRLF as LF", std::nullopt, "pw\r\n", "pw\n", std::string(default_salt)},
        {"empty password is used", std::nullopt, "", "", std::string(default_salt)},
    };
    for (const auto& c : cases) {
        // The cases share one directory, so a salt left by the case before would replace the
        // built-in one.
        fs::remove(data_dir() / "salt.txt");
        if (c.salt) write_file(data_dir() / "salt.txt", *c.salt);
        write_file(data_dir() / "main_key.txt", c.main_key);
        const auto [material, lines] = start();
        EXPECT_EQ(material.salt, c.expected_salt) << c.what;
        EXPECT_EQ(material.encryption_key, key_of(c.expected_password, c.expected_salt)) << c.what;
        // The CRLF case derives from "pw\n", yet the file must still hold "pw\r\n": reading never
        // rewrites it.
        EXPECT_EQ(read_file(data_dir() / "main_key.txt"), c.main_key) << c.what;
        // An empty main key file counts as present, so no password is generated over it.
        EXPECT_EQ(lines.find("Generating"), std::string::npos) << c.what;
    }
}

TEST_F(KeyMaterialTest, DefaultExportKeyIsTheFileAsItIs) {
    write_file(data_dir() / "export_key.txt", "not a key at all\n");
    const auto [material, lines] = start();
    EXPECT_EQ(material.default_export_key, "not a key at all\n");
    EXPECT_EQ(lines.find("no default export key file"), std::string::npos);
}

TEST_F(KeyMaterialTest, FailsWhenMainKeyCannotBeWritten) {
    std::ostringstream out;
    // The directory was never created, so the generated password has nowhere to go and the load
    // fails instead of running on an unsaved key.
    EXPECT_THROW((void)load_key_material(temp_ / "missing", out, k_test_key_iterations),
                 fs::filesystem_error);
}

TEST_F(KeyMaterialTest, StartUpDerivesTheInstallationKeyWithTheFullCount) {
    // Expected value computed independently with Python's hashlib.pbkdf2_hmac.
    write_file(get_data_dir() / "salt.txt", "abcdefghijklmnop");
    write_file(get_data_dir() / "main_key.txt", "password");
    write_file(get_data_dir() / "export_key.txt", "ZXhwb3J0");
    init_key_material();
    EXPECT_EQ(encryption_key(), "91v-XWlCEYeiJ5Y3nPTVIUSgq3BQ4khOPwsbx1xbNUA=");
    EXPECT_EQ(salt(), "abcdefghijklmnop");
    EXPECT_EQ(default_export_key(), "ZXhwb3J0");
    // The rendered form is searched for the key's first characters, which also catches a shortened
    // key.
    EXPECT_EQ(render_value(*key_material()).find("91v"), std::string::npos);
}

TEST_F(KeyMaterialTest, KeyMaterialInstalledDuringTheStartsDerivationStaysInForce) {
    // The start's derivation runs on; material installed meanwhile is not replaced by its end.
    write_file(get_data_dir() / "main_key.txt", "password");
    init_key_material();
    set_key_material(test::test_key_material());
    EXPECT_EQ(encryption_key(), test::test_key_material().encryption_key);
    EXPECT_EQ(salt(), test::test_key_material().salt);
}

TEST(EncryptRecord, EncryptsUserAndPasswordOnly) {
    // This test has no fixture and encrypt_record takes no key, so the material has to be
    // installed first.
    set_key_material(test::test_key_material());
    const std::string key = test::test_key_material().encryption_key;

    Json record{{"host", "h"}, {"user", "alice"}, {"password", nullptr}};
    encrypt_record(record);
    EXPECT_EQ(record["host"], "h");
    EXPECT_TRUE(record["password"].is_null());
    ASSERT_TRUE(record["user"].is_string());
    // Decrypting checks the content without fixing the encrypted text.
    EXPECT_EQ(decrypt(record["user"].get<std::string>(), key), "alice");
    EXPECT_EQ(record.begin().key(), "host");  // places kept

    Json untouched{{"host", "h"}, {"port", 5432}};
    encrypt_record(untouched);
    EXPECT_EQ(untouched, Json({{"host", "h"}, {"port", 5432}}));

    Json number{{"password", 1234}};
    // Null is passed over, but a number is refused rather than turned into text.
    EXPECT_THROW(encrypt_record(number), util::TypeError);
}

}  // namespace
}  // namespace vexa::core::security
