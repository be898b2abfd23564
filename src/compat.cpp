#include "compat.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(given, ec);
    const fs::path homes = fs::weakly_canonical(get_users_dir(), ec);
    if (ec) return false;
    auto t = target.begin();
    for (auto h = homes.begin(); h != homes.end(); ++h, ++t) {
        if (h->empty()) continue;  // a trailing separator
        if (t == target.end() || *t != *h) return false;
    }
    return true;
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
