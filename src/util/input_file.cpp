#include "util/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/file_descriptor.hpp"

namespace vexa::util {

std::string read_file(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw_os_error(errno, path);
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw_os_error(errno, path);
    if (S_ISDIR(info.st_mode)) throw_os_error(EISDIR, path);
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno, path);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace vexa::util
