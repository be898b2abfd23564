#pragma once
// Where the system keeps its files, and the few file-system differences between Windows and
// Unix-like systems. Every other part asks here for folder names instead of building them.
//
// Nothing is cached: each call computes its folder anew from the home folder (the environment's
// HOME, else the account's home from the password database) and the platform. On Unix-like
// systems the root folder is "/opt/vexa"; the environment variable VEXA_ROOT_DIR, when set and
// not empty, names another root (a test or a relocated installation keeps its etc folder there).
// setup_data_directory() is the only function that writes; start-up calls it once, first of all.
// Everything here is thread-safe.

#include <filesystem>
#include <string_view>

namespace vexa {

//! Fixed for the target system when the program is built.
#ifdef _WIN32
inline constexpr bool is_unix = false;
#else
inline constexpr bool is_unix = true;
#endif

//! The current user's home folder. Throws std::runtime_error when it cannot be determined.
std::filesystem::path get_home_dir();
//! ".\" on Windows; "/opt/vexa" (or VEXA_ROOT_DIR) elsewhere.
std::filesystem::path get_root_dir();
//! The root folder joined with "etc": holds the role file.
std::filesystem::path get_etc_dir();
//! The home folder joined with "Ondrel data": the user's settings file and the log file.
std::filesystem::path get_user_dir();
//! The user folder joined with "data": the state database and the key files.
std::filesystem::path get_data_dir();
//! The folder that holds the users' home folders: the parent of the home folder on Windows,
//! "/home" elsewhere.
std::filesystem::path get_users_dir();
//! `file_name` inside the data folder; an absolute `file_name` stands by itself.
std::filesystem::path get_file_path(const std::filesystem::path& file_name);
//! The temporary folder "Views" inside the data folder. Not created here: each user creates it
//! when it needs it.
std::filesystem::path get_temp_folder_name();

//! On Unix-like systems, whether `path` names /home or something inside it, once ".." parts and
//! links are resolved ("/home/../etc" and "/homework" do not); always true on Windows.
bool is_path_secure(std::string_view path);
//! On Windows, whether the entry's hidden attribute is set (links followed); always false
//! elsewhere. Throws std::filesystem::filesystem_error when the entry's status cannot be read.
bool is_hidden(const std::filesystem::directory_entry& entry);

//! Creates the program's folders: on Windows the user, data and etc folders; elsewhere the user
//! and data folders, each made with permission bits 0770 (less the umask) when it is created.
//! Existing folders are left as they are. Throws std::filesystem::filesystem_error when a folder
//! cannot be made (a file of that name in the way, no permission).
void setup_data_directory();

}  // namespace vexa
