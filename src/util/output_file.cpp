/*
 * Writes bytes through a C stream and turns failures into exceptions that carry the path and
 * errno. The constructor opens the stream, write appends to it and close ends it.
 */
#include "util/output_file.hpp"

#include <cerrno>
#include <system_error>

namespace vexa::util {

namespace {

std::FILE* open_for_writing(const std::filesystem::path& path) {
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

}  // namespace

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), file_(open_for_writing(path)) {
    if (!file_) fail("cannot open the file for writing");
}

void OutputFile::write(std::string_view bytes) {
    if (!file_) {
        // No C call has failed here, so errno is set by hand for fail to read.
        errno = EBADF;
        fail("the file is closed");
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        fail("cannot write the file");
    }
}

void OutputFile::close() {
    if (!file_) return;
    // fclose flushes buffered bytes, so a full disk may show up only here.
    if (file_.close() != 0) fail("cannot write the file");
}

void OutputFile::fail(const char* what) const {
    throw std::filesystem::filesystem_error(what, path_,
                                            std::error_code(errno, std::generic_category()));
}

}  // namespace vexa::util
