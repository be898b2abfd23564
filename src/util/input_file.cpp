#include "util/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/file_descriptor.hpp"

namespace vexa::util {

namespace {

[[noreturn]] void too_large(const std::string& path, std::size_t max_bytes) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const std::string limit = max_bytes % mib == 0 ? std::to_string(max_bytes / mib) + " MiB"
                                                   : std::to_string(max_bytes) + " bytes";
    throw HttpError(400, "The file " + path + " is larger than the limit of " + limit);
}

// The open regular file at `path` and its size, checked as read_file says.
FileDescriptor open_regular(const std::string& path, std::size_t max_bytes, std::size_t& size) {
    // Non-blocking, so that a pipe without a writer cannot hold the open; it is refused below.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) throw_os_error(errno, path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw_os_error(errno, path);
    if (S_ISDIR(info.st_mode)) throw_os_error(EISDIR, path);
    if (!S_ISREG(info.st_mode)) throw HttpError(400, "The path " + path + " is not a regular file");
    if (static_cast<std::size_t>(info.st_size) > max_bytes) too_large(path, max_bytes);
    size = static_cast<std::size_t>(info.st_size);
    return file;
}

}  // namespace

void check_regular_file(const std::string& path, std::size_t max_bytes) {
    std::size_t size = 0;
    (void)open_regular(path, max_bytes, size);
}

std::string read_file(const std::string& path, std::size_t max_bytes) {
    std::size_t size = 0;
    const FileDescriptor file = open_regular(path, max_bytes, size);
    const int fd = file.get();
    std::string content;
    content.reserve(size);
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno, path);
        if (n == 0) break;
        // A file may grow while it is read, or report no size at all (/proc).
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) too_large(path, max_bytes);
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace vexa::util
