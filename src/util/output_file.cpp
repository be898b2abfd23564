#include "util/output_file.hpp"

#include <cerrno>
#include <system_error>

namespace vexa::util {

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (!file_) fail("cannot open the file for writing");
}

void OutputFile::write(std::string_view bytes) {
    if (!file_) {
        errno = EBADF;
        fail("the file is closed");
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        fail("cannot write the file");
    }
}

void OutputFile::close() {
    if (!file_) return;
    std::FILE* file = file_.release();
    if (std::fclose(file) != 0) fail("cannot write the file");
}

void OutputFile::fail(const char* what) const {
    throw std::filesystem::filesystem_error(what, path_,
                                            std::error_code(errno, std::generic_category()));
}

}  // namespace vexa::util
