#include "compat.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/foundation_env.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;

class Compat : public test::FoundationTest {};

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

TEST_F(Compat, PathSecurityLooksAtTheFolderThatWouldBeOpened) {
    fs::create_directories(work() / "inside");
    std::error_code ec;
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

TEST_F(Compat, NoEntryIsHiddenOnUnix) {
    write_file(work() / ".dotfile", "x");
    for (const auto& entry : fs::directory_iterator(work())) EXPECT_FALSE(is_hidden(entry));
}

}  // namespace
}  // namespace vexa
