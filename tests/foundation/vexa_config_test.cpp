/*
 * Checks how settings are layered and edited: built-in values first, then a default file in the
 * working folder, then a user file, with edits written back to the user file. Loads and edits
 * replace one shared record that settings() hands out. A test that cares about replacement keeps
 * the handle it read earlier and compares it afterwards. Files are put in place before the load
 * that should see them, since a change on disk shows up in the record at the next load.
 */
#include "vexa_config.hpp"

#include <sys/stat.h>

#include "compat.hpp"
#include "support/foundation_env.hpp"
#include "util/validation.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class Settings : public test::FoundationTest {
  protected:
    void SetUp() override {
        // This override hides the base set-up, so it has to be called by hand, and before the data
        // directory is made.
        FoundationTest::SetUp();
        setup_data_directory();
    }

    // Diagnostic lines name this file without its folder, while the user file is printed with its
    // full path.
    fs::path default_file() const { return work() / "default_settings.json"; }
    fs::path user_file() const { return user_folder() / "user_settings.json"; }

    //! Loads the settings afresh and answers what the load printed.
    std::string load() {
        // An exception from init_settings() would skip the call that ends the capture, so a test
        // that expects a throw calls init_settings() directly.
        testing::internal::CaptureStdout();
        init_settings();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Settings, DefaultsWithoutFiles) {
    EXPECT_EQ(load(), "");
    const auto s = settings();
    // ordered_json keeps members in insertion order and compares them in that order, so the order
    // of the fields is pinned along with their values.
    EXPECT_EQ(util::to_json(*s), Json({{"port", 55080},
                                       {"logfile", (user_folder() / "vexa_back.log").string()},
                                       {"state_db", "state.db"},
                                       {"query_max_rows", 1000000},
                                       {"log_level", "debug"},
                                       {"have_default_password", false},
                                       {"meta_query_size", 100},
                                       {"preview_size", 1000},
                                       {"vaz_on_disk", false}}));
    EXPECT_EQ(user_setting_path(), user_file());
}

// The user layer may set fewer fields than the default layer: port and state_db in a user file are
// passed over without an error. Values are converted to the type of the field, so "8080" becomes
// 8080, "Yes" becomes true and 20.0 becomes 20. A file that cannot be parsed drops out as a layer
// and the other one still applies.
TEST_F(Settings, LayersAndWhatEachMaySet) {
    const struct {
        const char* name;
        const char* default_text;  // nullptr: no file
        const char* user_text;
        Json expected;  // fields that differ from the defaults
    } cases[] = {
        {"default file sets anything",
         R"({"port": 1234, "log_level": "info"})",
         nullptr,
         {{"port", 1234}, {"log_level", "info"}}},
        {"user file may not set the port",
         R"({"port": 1234})",
         R"({"port": 999})",
         {{"port", 1234}}},
        {"user file wins",
         R"({"query_max_rows": 5})",
         R"({"query_max_rows": 7})",
         {{"query_max_rows", 7}}},
        {"unknown keys ignored", R"({"colour": "red"})", R"({"state_db": "x.db", "nope": 1})",
         Json::object()},
        {"texts and words convert",
         R"({"port": "8080", "vaz_on_disk": "Yes"})",
         R"({"preview_size": 20.0})",
         {{"port", 8080}, {"vaz_on_disk", true}, {"preview_size", 20}}},
        {"default file claims a key file", R"({"have_default_password": true})", nullptr,
         Json::object()},
        {"broken default file, user file applies",
         R"({"port": )",
         R"({"meta_query_size": 3})",
         {{"meta_query_size", 3}}},
        {"default file holds no object", "[1, 2]", nullptr, Json::object()},
        {"user file with a byte-order mark", nullptr, "\xEF\xBB\xBF{\"preview_size\": 5}",
         Json::object()},
    };
    for (const auto& c : cases) {
        // Both files go before each case, so that a case without one of them does not inherit it
        // from the case before.
        fs::remove(default_file());
        fs::remove(user_file());
        if (c.default_text) write_file(default_file(), c.default_text);
        if (c.user_text) write_file(user_file(), c.user_text);
        load();
        // A default-constructed record equals what a load without files gives, log file path
        // included, so a case needs to list just its differences. Assigning to an existing key
        // keeps its place and so the field order.
        Json expected = util::to_json(VexaProxySettings{});
        for (const auto& [key, value] : c.expected.items()) expected[key] = value;
        EXPECT_EQ(util::to_json(*settings()), expected) << c.name;
    }
}

TEST_F(Settings, DiagnosticLines) {
    write_file(default_file(), R"({"port": 1})");
    // The file is announced before it is parsed, which is why the broken texts below give this
    // line and then their error.
    EXPECT_EQ(load(), "Using default settings file default_settings.json\n");

    write_file(user_file(), R"({"preview_size": 1})");
    EXPECT_EQ(load(),
              "Using default settings file default_settings.json\nUsing user settings file " +
                  user_file().string() + "\n");

    // Without this the user file would add its own line to each answer below.
    fs::remove(user_file());
    // Line and column count from one, the character offset from zero: in {"a": 1,} the closing
    // brace is at offset 8 and so at column 9.
    const struct {
        const char* text;
        std::string line;
    } broken[] = {
        {"\xEF\xBB\xBF{}",
         "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"a\": 1,}",
         "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
        {"{\"a\": 1} x", "Extra data: line 1 column 10 (char 9)"},
        {"\xff{}", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"[1]", "the settings file default_settings.json holds no JSON object"},
    };
    for (const auto& c : broken) {
        write_file(default_file(), c.text);
        EXPECT_EQ(load(), "Using default settings file default_settings.json\n" + c.line + "\n")
            << c.text;
    }

    // A folder of that name is no file, and says nothing.
    fs::remove(default_file());
    fs::create_directory(default_file());
    EXPECT_EQ(load(), "");
}

// The presence of export_key.txt decides the value in both directions. Each load finds a default
// file that claims the opposite: true without a key file gives false, and false with one gives
// true.
TEST_F(Settings, DefaultPasswordFollowsTheKeyFile) {
    write_file(default_file(), R"({"have_default_password": true})");
    load();
    EXPECT_FALSE(settings()->have_default_password);
    write_file(data_folder() / "export_key.txt", "key");
    write_file(default_file(), R"({"have_default_password": false})");
    load();
    EXPECT_TRUE(settings()->have_default_password);
}

TEST_F(Settings, AValueThatDoesNotFitStopsTheLoad) {
    load();
    const auto before = settings();
    // Broken JSON is reported and skipped, but well-formed JSON with a value that cannot be
    // converted ends the load with an exception.
    write_file(default_file(), R"({"port": "abc"})");
    EXPECT_THROW(init_settings(), util::ValidationError);
    // The handles are compared, not the contents: the very same record is still in place.
    EXPECT_EQ(settings(), before);
}

TEST_F(Settings, EditWritesTheFiveWritableSettingsExactly) {
    load();
    const auto before = settings();
    // The text "250" is converted to a number. The port and the unknown key are dropped without
    // failing the edit; nullopt means that it succeeded.
    EXPECT_EQ(edit_settings({{"preview_size", "250"}, {"port", 1}, {"bogus", 2}}), std::nullopt);
    EXPECT_EQ(settings()->preview_size, 250);
    EXPECT_EQ(settings()->port, 55080);
    // The record read before the edit is unchanged: a new one replaced it.
    EXPECT_EQ(before->preview_size, 1000);
    // One edited field writes the whole writable set, the untouched ones with their current
    // values. The layout is exact: two spaces of indent, a field order that differs from the
    // record's, and no newline at the end.
    EXPECT_EQ(read_file(user_file()),
              "{\n"
              "  \"query_max_rows\": 1000000,\n"
              "  \"meta_query_size\": 100,\n"
              "  \"preview_size\": 250,\n"
              "  \"log_level\": \"debug\",\n"
              "  \"vaz_on_disk\": false\n"
              "}");
    EXPECT_FALSE(fs::exists(user_folder() / "user_settings.json.tmp"));

    // Only the port: nothing changes, the file is written all the same.
    fs::remove(user_file());
    EXPECT_EQ(edit_settings({{"port", 1}}), std::nullopt);
    EXPECT_EQ(settings()->port, 55080);
    EXPECT_TRUE(fs::exists(user_file()));

    // Any log level text is taken and written; the log falls back at the next start.
    EXPECT_EQ(edit_settings({{"log_level", "подробно"}, {"vaz_on_disk", 1}}), std::nullopt);
    EXPECT_EQ(settings()->log_level, "подробно");
    EXPECT_NE(read_file(user_file()).find("\"log_level\": \"подробно\",\n  \"vaz_on_disk\": true"),
              std::string::npos);

    // The next load reads the edit back.
    load();
    EXPECT_EQ(settings()->log_level, "подробно");
    // The file that first held 250 was removed above. The later edits wrote the value again from
    // the record in memory.
    EXPECT_EQ(settings()->preview_size, 250);
}

TEST_F(Settings, ARefusedEditChangesNothing) {
    load();
    // A successful edit comes first, so that there is a file whose text can be compared after the
    // refusal.
    ASSERT_EQ(edit_settings({{"query_max_rows", 10}}), std::nullopt);
    const std::string file = read_file(user_file());
    const auto before = settings();
    // preview_size would be valid by itself; it is dropped together with the bad value, as an edit
    // applies whole or not at all.
    EXPECT_THROW(edit_settings({{"query_max_rows", "letters"}, {"preview_size", 5}}),
                 util::ValidationError);
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(read_file(user_file()), file);
}

TEST_F(Settings, AFailedWriteKeepsTheEditForTheRunningProcess) {
    load();
    fs::create_directory(user_file());  // a folder where the file should go
    // A failed write comes back as a text that names the file, not as an exception, and the new
    // record is in force by then.
    const auto error = edit_settings({{"preview_size", 7}});
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("user_settings.json"), std::string::npos) << *error;
    EXPECT_EQ(settings()->preview_size, 7);
}

}  // namespace
}  // namespace vexa
