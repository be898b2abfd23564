/*
 * Tests how the service finds its folders and which paths it refuses to open. The folder functions
 * are driven from outside, by setting HOME and VEXA_ROOT_DIR in the process environment and
 * comparing the paths they return; the set-up function is checked on real folders and their modes.
 * A second fixture adds moved settings, service files and symbolic links, and then asks the path
 * checks about many spellings of a path. Environment, umask and loaded settings belong to the
 * whole process, so a change to them lasts beyond a test unless it is put back.
 */
#include "compat.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "support/foundation_env.hpp"
#include "util/error.hpp"
#include "vexa_config.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

class Compat : public test::FoundationTest {};

// The mask drops the file type bits of st_mode and keeps the permission bits: a folder with
// st_mode 040750 gives 0750. When stat fails, the failure is recorded and the zeroed struct makes
// the result 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(Compat, FoldersFollowTheHomeFolder) {
    const struct {
        const char* what;
        fs::path got;
        fs::path expected;
    } cases[] = {
        {"user", get_user_dir(), home() / "Ondrel data"},
        {"data", get_data_dir(), home() / "Ondrel data" / "data"},
        {"temp", get_temp_folder_name(), home() / "Ondrel data" / "data" / "Views"},
        {"file", get_file_path("salt.txt"), home() / "Ondrel data" / "data" / "salt.txt"},
        {"absolute file", get_file_path("/var/x/main_key.txt"), "/var/x/main_key.txt"},
        {"root", get_root_dir(), "/opt/vexa"},
        {"etc", get_etc_dir(), "/opt/vexa/etc"},
        {"users", get_users_dir(), "/home"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // Nothing is cached: another home gives other folders at once.
    ::setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(get_data_dir(), fs::path("/elsewhere/Ondrel data/data"));
}

TEST_F(Compat, RootFolderCanBeMoved) {
    ::setenv("VEXA_ROOT_DIR", (work() / "root").c_str(), 1);
    EXPECT_EQ(get_etc_dir(), work() / "root" / "etc");
    ::setenv("VEXA_ROOT_DIR", "", 1);
    // An empty VEXA_ROOT_DIR counts as not set, so the built-in root applies again instead of a
    // relative path "etc".
    EXPECT_EQ(get_etc_dir(), fs::path("/opt/vexa/etc"));
    ::unsetenv("VEXA_ROOT_DIR");
}

TEST_F(Compat, HomeFromThePasswordDatabaseWithoutHome) {
    ::unsetenv("HOME");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(get_home_dir(), fs::path(entry->pw_dir));
}

TEST_F(Compat, SetupMakesUserAndDataFoldersForOwnerAndGroup) {
    // With this mask a folder created with the usual 0777 would come out as 0755, so the 0750
    // expected below shows that others are shut out by the set-up itself. The mask is process-wide
    // and is restored at the end.
    const mode_t old_mask = ::umask(022);
    setup_data_directory();
    EXPECT_TRUE(fs::is_directory(data_folder()));
    EXPECT_EQ(mode_of(user_folder()), 0750u);
    EXPECT_EQ(mode_of(data_folder()), 0750u);
    EXPECT_FALSE(fs::exists(get_temp_folder_name()));

    // A second start changes nothing, and an existing folder keeps its mode.
    fs::permissions(data_folder(), fs::perms::owner_all);
    setup_data_directory();
    EXPECT_EQ(mode_of(data_folder()), 0700u);
    ::umask(old_mask);
}

TEST_F(Compat, SetupFailsOnAFileInTheWay) {
    write_file(user_folder(), "not a folder");
    EXPECT_THROW(setup_data_directory(), fs::filesystem_error);
}

// Paths are compared by whole components after ".." is resolved: "/homework" shares only letters
// with "/home", and "/home/user/../../etc" comes down to "/etc".
TEST_F(Compat, PathSecurityLooksAtTheFolderThatWouldBeOpened) {
    fs::create_directories(work() / "inside");
    std::error_code ec;
    // The overload with an error code does not throw, so where links cannot be made only the link
    // check is left out.
    fs::create_directory_symlink("/home", work() / "to_home", ec);
    const bool have_link = !ec;
    const struct {
        std::string path;
        bool secure;
    } cases[] = {
        {"/home/user/a.csv", true},
        {"/home", true},
        {"/home/", true},
        {"/home//user/./data", true},
        {"/homework", false},
        {"/home2/x", false},
        {"/home/../etc/passwd", false},
        {"/home/user/../../etc", false},
        {"/opt/x", false},
        {"home/x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_path_secure(c.path), c.secure) << c.path;
    // A link is judged by where it leads.
    if (have_link) {
        EXPECT_TRUE(is_path_secure((work() / "to_home" / "user").string()));
    }
    EXPECT_FALSE(is_path_secure((work() / "inside").string()));
}

// An installation whose settings move the log and the state database out of their folders, with
// links that lead into the data folder from outside.
class PrivateFiles : public Compat {
  protected:
    using Json = nlohmann::ordered_json;

    // The base fixture comes first because the paths below lie in its folders, and the settings
    // file must be in place before init_settings reads it.
    void SetUp() override {
        Compat::SetUp();
        ::setenv("VEXA_ROOT_DIR", root().c_str(), 1);
        write_file(work() / "default_settings.json",
                   Json({{"logfile", (work() / "logs" / "service.log").string()},
                         {"state_db", (work() / "db" / "state.sqlite").string()}})
                       .dump());
        init_settings();
        write_file(data_folder() / "main_key.txt", "key");
        write_file(user_folder() / "notes.csv", "a\n1\n");
        fs::create_directory_symlink(data_folder(), work() / "link_data");
        fs::create_symlink(data_folder() / "main_key.txt", work() / "link_key");
    }
    void TearDown() override {
        ::unsetenv("VEXA_ROOT_DIR");
        fs::remove(work() / "default_settings.json");
        // Loading again without the file drops the moved log and database paths, which would
        // otherwise stay in the process for later tests.
        init_settings();
        Compat::TearDown();
    }
    fs::path root() const { return temp_ / "root"; }
};

TEST_F(PrivateFiles, EveryWayToTheServiceFilesIsKnown) {
    // The rows hold near misses: "service.log.2024-01-05" has the form of a rotated copy and is
    // private, "service.log.bak" has not; the database's -wal and -shm companions are private, its
    // .bak is not; "data2" only begins like "data".
    const struct {
        std::string path;
        bool is_private;
    } cases[] = {
        {(data_folder() / "main_key.txt").string(), true},
        {(data_folder() / "state.db").string(), true},  // need not exist
        {(data_folder() / "Views" / "0f3a.db").string(), true},
        {data_folder().string(), true},
        {(data_folder() / "sub" / ".." / "salt.txt").string(), true},
        {(user_folder() / "nowhere" / ".." / "data" / "main_key.txt").string(), true},
        {(work() / "link_data" / "main_key.txt").string(), true},
        {(work() / "link_key").string(), true},
        {"~/Ondrel data/data/main_key.txt", true},
        {"link_data/export_key.txt", true},  // relative to the working folder
        {(root() / "etc" / "users.json").string(), true},
        {(user_folder() / "user_settings.json").string(), true},
        {(work() / "logs" / "service.log").string(), true},
        {(work() / "logs" / "service.log.2024-01-05").string(), true},
        {(work() / "db" / "state.sqlite").string(), true},
        {(work() / "db" / "state.sqlite-wal").string(), true},
        {(work() / "db" / "state.sqlite-shm").string(), true},
        {(work() / "db" / "state.sqlite.bak").string(), false},
        {(work() / "logs" / "service.log.bak").string(), false},
        {(user_folder() / "vexa_back.log").string(), false},  // the settings moved the log
        {(user_folder() / "notes.csv").string(), false},
        {(user_folder() / "data2" / "x.csv").string(), false},
        {(home() / "public.csv").string(), false},
        {"~/public.csv", false},
        {"/tmp", false},
        {"", false},
    };
    const PrivatePaths paths;
    for (const auto& c : cases) {
        EXPECT_EQ(paths.contains(c.path), c.is_private) << c.path;
        EXPECT_EQ(is_private_path(c.path), c.is_private) << c.path;
    }
    // The log reader's own files are the log and its copies, and nothing else of the service.
    EXPECT_FALSE(paths.contains_other_than_log((work() / "logs" / "service.log").string()));
    EXPECT_TRUE(paths.contains_other_than_log((data_folder() / "main_key.txt").string()));
}

TEST_F(PrivateFiles, TheCheckRefusesWithAStatusAndAReason) {
    // Turns the exception into a value: an empty result means that the path was allowed. Another
    // exception type passes through and fails the test.
    const auto refusal = [](const std::string& path) -> std::optional<util::PathRefused> {
        try {
            check_path_allowed(path);
        } catch (const util::PathRefused& error) {
            return error;
        }
        return std::nullopt;
    };
    const auto key = refusal((work() / "link_data" / "main_key.txt").string());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status_code(), 403);
    EXPECT_EQ(key->detail(), "Access denied: " + (work() / "link_data" / "main_key.txt").string() +
                                 " belongs to the service's own files");
    // The length 11 keeps the part after the NUL (5 + 1 + 5 bytes); built from the literal alone
    // the string would end at "n.csv". Such a path is malformed and gets 400, not the 403 of a
    // private file.
    const auto cut = refusal(std::string("n.csv\0.evil", 11));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status_code(), 400);
    EXPECT_EQ(cut->detail(), "Invalid path: it holds a NUL character");
    EXPECT_FALSE(refusal((user_folder() / "notes.csv").string()));
}

TEST_F(Compat, NoEntryIsHiddenOnUnix) {
    write_file(work() / ".dotfile", "x");
    for (const auto& entry : fs::directory_iterator(work())) EXPECT_FALSE(is_hidden(entry));
}

}  // namespace
}  // namespace vexa
