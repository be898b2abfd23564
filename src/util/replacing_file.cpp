#include "util/replacing_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/file_descriptor.hpp"

namespace vexa::util {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_suffix = ".tmp";
constexpr std::size_t k_tag_digits = 16;
// Room for the dots, the tag and the suffix within a file name of 255 bytes.
constexpr std::size_t k_name_room = 200;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// What every temporary file of a target's replacements starts with.
std::string prefix_of(const fs::path& target) {
    const std::string name = target.filename().string();
    return "." + name.substr(0, k_name_room) + ".";
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !name.ends_with(k_suffix)) return false;
    const std::string_view tag = name.substr(prefix.size());
    if (tag.size() != k_tag_digits + k_suffix.size()) return false;
    for (const char c : tag.substr(0, k_tag_digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whether `name` is a temporary file of some target: ".<name>.<16 hex digits>.tmp".
bool is_temporary(std::string_view name) {
    if (!name.starts_with('.') || name.size() < 1 + 1 + 1 + k_tag_digits + k_suffix.size()) {
        return false;
    }
    const std::size_t tag = name.size() - k_suffix.size() - k_tag_digits;
    return name[tag - 1] == '.' && is_temporary_of(name, name.substr(0, tag));
}

std::string random_tag() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[k_tag_digits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
    return text;
}

// Whether `path` still names the open file `fd` (a cleaner may have removed it meanwhile).
bool still_named(int fd, const fs::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Removes the temporary files of `prefix` in `folder` that no writer holds: a writer keeps its
// file locked, so one that can be locked was left by a writer that is gone. Best effort: what
// cannot be read or removed stays.
void remove_if_abandoned(const fs::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(fd.get(), path)) {
        ::unlink(path.c_str());
    }
}

void remove_abandoned(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_temporary_of(name, prefix)) remove_if_abandoned(folder / name);
    }
}

fs::path resolved(const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) return real;
    }
    return target;
}

}  // namespace

void remove_abandoned_temporaries(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (is_temporary(it->path().filename().string()) && it->is_regular_file(ec)) {
            remove_if_abandoned(it->path());
        }
    }
}

ReplacingFile::ReplacingFile(const fs::path& target) : target_(resolved(target)) {
    // A target the user may not write stays refused, as writing it in place was.
    if (::access(target_.c_str(), F_OK) == 0 && ::access(target_.c_str(), W_OK) != 0) {
        fail("cannot open the file for writing", target_, errno);
    }
    const fs::path folder = target_.parent_path();
    const std::string prefix = prefix_of(target_);
    remove_abandoned(folder, prefix);
    while (true) {
        fs::path candidate = folder / (prefix + random_tag() + std::string(k_suffix));
        FileDescriptor fd(::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            fail("cannot create the temporary file", candidate, errno);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(fd.get(), candidate)) {
            path_ = std::move(candidate);
            fd_ = std::move(fd);
            return;
        }
        // A cleaner of another replacement took it between its creation and its lock; it is
        // closed here.
    }
}

ReplacingFile::~ReplacingFile() {
    if (!fd_) return;
    // Removed while still locked (fd_ closes after this), so that no cleaner takes a file of a
    // live writer.
    ::unlink(path_.c_str());
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept = default;

void ReplacingFile::commit() {
    if (!fd_) fail("the replacement is over", target_, EBADF);
    if (::fsync(fd_.get()) != 0) fail("cannot write the file", path_, errno);
    struct stat previous {};
    if (::stat(target_.c_str(), &previous) == 0) {
        // Best effort: a file of another owner keeps the bits of a new file.
        static_cast<void>(::fchmod(fd_.get(), previous.st_mode & 07777));
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        fail("cannot replace the file", target_, errno);
    fd_.reset();
    // The new name survives a power failure only once the folder is on disk too.
    const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) static_cast<void>(::fsync(dir.get()));
}

}  // namespace vexa::util
