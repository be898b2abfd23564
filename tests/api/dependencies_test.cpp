// The request dependencies called as plain operations: key lookups (a row id of 0 is found)
// and the two path checks, with what they log.

#include "api/dependencies.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "router_env.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
namespace deps = api::dependencies;

// Gives the tests the state database, the scratch folder and the log reader that they use without
// declaring them here.
class Dependencies : public RouterTest {
  protected:
    bool logged(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Each row is inserted with an explicit id of 0, so a lookup that tested its result for truth
// rather than for presence would report these keys as missing.
TEST_F(Dependencies, ARowIdOfZeroIsAFoundItem) {
    state_db()->exec(
        "INSERT INTO auth_data (auth_id, auth_key, auth_type) VALUES (0, 'zero', 'none')");
    state_db()->exec(
        "INSERT INTO connections (connection_id, connection_key, name, engine) "
        "VALUES (0, 'zero-conn', 'z', 'sqlite_preview')");
    state_db()->exec(
        "INSERT INTO connection_settings (setting_id, setting_key, name) VALUES (0, 'zs', 'z')");
    EXPECT_EQ(deps::get_auth_id("zero"), 0);
    EXPECT_EQ(deps::get_connection_id("zero-conn"), 0);
    EXPECT_EQ(deps::get_settings_id("zs"), 0);
    EXPECT_EQ(deps::get_connection_obj("zero-conn")->key(), "zero-conn");
}

TEST_F(Dependencies, MissesRefuseInTheirOwnWays) {
    try {
        (void)deps::get_connection_obj("nope");
        // Reached only when the call returns; without it a lookup that stopped throwing would skip
        // the catch block and the test would still pass.
        ADD_FAILURE() << "no refusal";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.status_code(), 404);
        EXPECT_EQ(error.info(), nlohmann::ordered_json({{"key", "nope"}}));
    }
    EXPECT_THROW((void)deps::get_auth_id("nope"), util::HttpError);
    // The quote would end a SQL string literal early if the key were pasted into the statement;
    // the expected outcome is the same ordinary miss as for any unknown key.
    EXPECT_THROW((void)deps::get_settings_id("a'b"), util::HttpError);
}

TEST_F(Dependencies, OutPathPrepareMakesTheFolderAndLogsIt) {
    (void)new_log_lines();
    // A bare file name has no parent folder, so nothing is created or logged, and the file itself
    // is not created either.
    EXPECT_EQ(deps::out_path_prepare("bare.json"), "bare.json");
    for (const std::string& line : new_log_lines()) {
        EXPECT_EQ(line.find("creating"), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(work() / "bare.json"));

    const std::string deep = (temp_ / "one" / "two" / "f.json").string();
    EXPECT_EQ(deps::out_path_prepare(deep), deep);
    EXPECT_TRUE(fs::is_directory(temp_ / "one" / "two"));
    // An existing folder is logged all the same.
    EXPECT_EQ(deps::out_path_prepare(deep), deep);
    // One read covers both calls on the deep path, which is why the expected count is 2.
    const auto lines = new_log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "DEBUG creating " + (temp_ / "one" / "two").string()),
              2);

    // The temporary stream closes at the end of this statement, leaving a regular file where the
    // next call needs a folder. The filesystem error reaches the caller unconverted.
    std::ofstream(temp_ / "plain") << "x";
    EXPECT_THROW((void)deps::out_path_prepare((temp_ / "plain" / "f.json").string()),
                 fs::filesystem_error);
}

TEST_F(Dependencies, InPathCheckLetsThroughWhatExists) {
    EXPECT_EQ(deps::in_path_check(temp_.path().string()), temp_.path().string());
    // The file is written under work() but checked by its relative name, and the path comes back
    // as given, not made absolute.
    std::ofstream(work() / "here.json") << "{}";
    EXPECT_EQ(deps::in_path_check("here.json"), "here.json");
    try {
        (void)deps::in_path_check((temp_ / "missing").string());
        ADD_FAILURE() << "no refusal";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 404);
        EXPECT_EQ(error.detail(), "File not found");
    }
}

}  // namespace
}  // namespace vexa::test
