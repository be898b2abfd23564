#include "compat.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "logger_conf.hpp"
#include "util/error.hpp"
#include "vexa_config.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vexa {

namespace fs = std::filesystem;

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

#ifndef _WIN32
std::string home_from_password_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
        throw std::runtime_error("the home folder of the current user cannot be determined");
    }
    return found->pw_dir;
}

// Makes `path` with the given mode for its last part; missing parents get the default mode.
// An existing folder is no error and keeps its mode.
void make_folder(const fs::path& path, mode_t mode) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    if (::mkdir(path.c_str(), mode) == 0) return;
    const int error = errno;
    if (error == EEXIST && fs::is_directory(path)) return;
    throw fs::filesystem_error("cannot create folder", path,
                               std::error_code(error, std::generic_category()));
}
#endif

// Whether the resolved `path` is `folder` or lies below it: whole names compared, so that
// "/homework" is not below "/home". A trailing separator of the folder counts for nothing.
bool is_within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// The log file and where the copies of its rotation go: beside the log's own name, wherever a
// link to the log may lead.
std::optional<PrivatePaths::LogLocation> log_location(const fs::path& logfile) {
    std::error_code ec;
    const fs::path named_folder = fs::absolute(logfile, ec).parent_path();
    if (ec) return std::nullopt;
    const std::optional<fs::path> file = resolved_path(logfile);
    const std::optional<fs::path> folder = resolved_path(named_folder);
    if (!file || !folder) return std::nullopt;
    return PrivatePaths::LogLocation{*file, *folder, logfile.filename().string()};
}

bool holds_log(const PrivatePaths::LogLocation& log, const fs::path& resolved) {
    return resolved == log.file || (resolved.parent_path() == log.folder &&
                                    is_rotated_log_name(resolved.filename().string(), log.name));
}

// The companions SQLite keeps beside a database file while it is open.
constexpr const char* k_sqlite_companions[] = {"-wal", "-shm", "-journal"};

}  // namespace

fs::path get_home_dir() {
#ifdef _WIN32
    if (const char* profile = non_empty_env("USERPROFILE")) return fs::path(profile);
    throw std::runtime_error("the home folder of the current user cannot be determined");
#else
    if (const char* home = non_empty_env("HOME")) return fs::path(home);
    return fs::path(home_from_password_database());
#endif
}

fs::path get_root_dir() {
    if constexpr (!is_unix) return fs::path(".\\");
    if (const char* root = non_empty_env("VEXA_ROOT_DIR")) return fs::path(root);
    return fs::path("/opt/vexa");
}

fs::path get_etc_dir() { return get_root_dir() / "etc"; }

fs::path get_user_dir() { return get_home_dir() / "Ondrel data"; }

fs::path get_data_dir() { return get_user_dir() / "data"; }

fs::path get_users_dir() {
    if constexpr (is_unix) return fs::path("/home");
    return get_home_dir().parent_path();
}

fs::path get_file_path(const fs::path& file_name) { return get_data_dir() / file_name; }

fs::path get_temp_folder_name() { return get_data_dir() / "Views"; }

bool is_path_secure(std::string_view path) {
    if constexpr (!is_unix) return true;
    // Decided on the path that would be opened: "..", repeated separators and links resolved,
    // and then whole folder names compared, so that neither "/home/../etc" nor "/homework"
    // passes for a folder below /home.
    const fs::path given(path);
    if (!given.is_absolute()) return false;
    const std::optional<fs::path> target = resolved_path(given);
    const std::optional<fs::path> homes = resolved_path(get_users_dir());
    return target && homes && is_within(*target, *homes);
}

std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return resolved;
}

bool is_log_file(const fs::path& path, const fs::path& logfile) {
    const std::optional<fs::path> target = resolved_path(path);
    const std::optional<PrivatePaths::LogLocation> log = log_location(logfile);
    return target && log && holds_log(*log, *target);
}

PrivatePaths::PrivatePaths() {
    const auto add = [](std::vector<fs::path>& list, const fs::path& path) {
        // A location that cannot be resolved is kept as it is named, made absolute.
        std::error_code ec;
        list.push_back(resolved_path(path).value_or(fs::absolute(path, ec).lexically_normal()));
    };
    add(folders_, get_data_dir());
    add(folders_, get_etc_dir());
    const std::shared_ptr<const VexaProxySettings> current = settings();
    const fs::path state_db = get_file_path(current->state_db);
    add(files_, state_db);
    for (const char* suffix : k_sqlite_companions) add(files_, state_db.string() + suffix);
    add(files_, user_setting_path());
    log_ = log_location(current->logfile);
}

bool PrivatePaths::holds(const fs::path& resolved, bool with_log) const {
    for (const fs::path& folder : folders_) {
        if (is_within(resolved, folder)) return true;
    }
    for (const fs::path& file : files_) {
        if (resolved == file) return true;
    }
    return with_log && log_ && holds_log(*log_, resolved);
}

bool PrivatePaths::judge(std::string_view path, bool with_log) const {
    if (path.empty()) return false;  // names no file
    const std::optional<fs::path> resolved = resolved_path(fs::path(path));
    if (!resolved || holds(*resolved, with_log)) return true;
    if (!path.starts_with('~')) return false;
    std::optional<fs::path> expanded;
    try {
        expanded = resolved_path(fs::path(get_home_dir().string() + std::string(path.substr(1))));
    } catch (const std::runtime_error&) {
        return true;  // no home folder to read the "~" against: refused, to be safe
    }
    return !expanded || holds(*expanded, with_log);
}

bool PrivatePaths::contains(std::string_view path) const { return judge(path, true); }

bool PrivatePaths::contains_other_than_log(std::string_view path) const {
    return judge(path, false);
}

bool is_private_path(std::string_view path) { return PrivatePaths().contains(path); }

void check_path_text(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        throw util::PathRefused(400, "Invalid path: it holds a NUL character");
    }
}

void check_path_allowed(std::string_view path) {
    check_path_text(path);
    if (is_private_path(path)) {
        throw util::PathRefused(
            403, "Access denied: " + std::string(path) + " belongs to the service's own files");
    }
}

bool is_hidden(const fs::directory_entry& entry) {
#ifdef _WIN32
    // Opening the entry follows a link, so the attributes are those of its target.
    const HANDLE handle =
        ::CreateFileW(entry.path().c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info);
    const DWORD error = ::GetLastError();
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (!read) {
        throw fs::filesystem_error(
            "cannot read the attributes", entry.path(),
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
#else
    (void)entry;
    return false;
#endif
}

void setup_data_directory() {
#ifdef _WIN32
    fs::create_directories(get_user_dir());
    fs::create_directories(get_data_dir());
    fs::create_directories(get_etc_dir());
#else
    // Owner and group only: the folders hold the installation's key files.
    make_folder(get_user_dir(), 0770);
    make_folder(get_data_dir(), 0770);
#endif
}

}  // namespace vexa
