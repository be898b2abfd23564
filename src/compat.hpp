#pragma once
// Where the system keeps its files, and the few file-system differences between Windows and
// Unix-like systems. Every other part asks here for folder names instead of building them, and
// every path an engine or a route opens for a caller passes the one check of the service's own
// private files here (PrivatePaths, check_path_allowed).
//
// Nothing is cached: each call computes its folder anew from the home folder (the environment's
// HOME, else the account's home from the password database) and the platform. On Unix-like
// systems the root folder is "/opt/vexa"; the environment variable VEXA_ROOT_DIR, when set and
// not empty, names another root (a test or a relocated installation keeps its etc folder there).
// setup_data_directory() is the only function that writes; start-up calls it once, first of all.
// Everything here is thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
//! `path` as the file system would open it: made absolute against the working folder, with
//! ".", ".." and links resolved as far as the path exists; none when it cannot be resolved (a
//! folder on the way that may not be read, a loop of links).
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

//! Whether `path` names the log file `logfile` or one of the copies its rotation makes in the
//! same folder. Both are taken as absolute paths (against the working directory) with links
//! resolved, so no other name, link or "../" spelling reaches another file.
bool is_log_file(const std::filesystem::path& path, const std::filesystem::path& logfile);

//! The service's private files: everything in the data folder (the state database, the key
//! files, the cache folder Views, the backups) and in the etc folder, the state database that
//! the settings name with its companions ("-wal", "-shm", "-journal"), the user settings file,
//! and the log file that the settings name with the copies its rotation makes. No engine and no
//! route opens one of them for a caller; the service opens them itself, by its own paths.
//!
//! The locations are resolved once, when the object is made, so that a folder listing judges
//! each of its entries cheaply; a path is judged as is_path_secure judges it, on the file it
//! would open (".." and links resolved, whole names compared). Immutable once made.
class PrivatePaths {
  public:
    //! The locations as the home folder, the root folder and the settings name them now.
    PrivatePaths();

    //! Whether `path` is one of the private files or lies in a private folder. A path that
    //! cannot be resolved counts as private; the empty text names no file and does not. A text
    //! starting with "~" is judged both as it stands and with the home folder in place of the "~"
    //! (DuckDB reads it so).
    [[nodiscard]] bool contains(std::string_view path) const;
    //! As contains(), except that the log file and its copies do not count.
    [[nodiscard]] bool contains_other_than_log(std::string_view path) const;

    //! The log file and the folder of its copies, resolved, with the name the copies start with.
    struct LogLocation {
        std::filesystem::path file;
        std::filesystem::path folder;
        std::string name;
    };

  private:
    [[nodiscard]] bool holds(const std::filesystem::path& resolved, bool with_log) const;
    [[nodiscard]] bool judge(std::string_view path, bool with_log) const;

    std::vector<std::filesystem::path> folders_;  // resolved
    std::vector<std::filesystem::path> files_;    // resolved
    std::optional<LogLocation> log_;              // none when the log's place cannot be resolved
};

//! PrivatePaths().contains(path).
[[nodiscard]] bool is_private_path(std::string_view path);

//! Throws util::PathRefused with status 400 when `path` holds a NUL character: the system's
//! calls would open only the part before it.
void check_path_text(std::string_view path);

//! The check of every path that an engine or a route is about to open (read or write) for a
//! caller: check_path_text(), then util::PathRefused with status 403 when it is one of the
//! service's private files (is_private_path). Returns normally otherwise; whether the file
//! exists is not its concern.
void check_path_allowed(std::string_view path);

//! On Windows, whether the entry's hidden attribute is set (links followed); always false
//! elsewhere. Throws std::filesystem::filesystem_error when the entry's status cannot be read.
bool is_hidden(const std::filesystem::directory_entry& entry);

//! Creates the program's folders: on Windows the user, data and etc folders; elsewhere the user
//! and data folders, each made with permission bits 0770 (less the umask) when it is created.
//! Existing folders are left as they are. Throws std::filesystem::filesystem_error when a folder
//! cannot be made (a file of that name in the way, no permission).
void setup_data_directory();

}  // namespace vexa
