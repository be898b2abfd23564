#pragma once
// A file written from the start, in pieces, by one writer: the road of the result files and the
// interchange files. Every failure throws (a file that cannot be opened, a full disk), so no
// writer can report success for a file it did not write whole; what was written before a failure
// stays in the file.
//
// Move-only; used by one thread at a time.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/c_handle.hpp"

namespace vexa::util {

class OutputFile {
  public:
    //! Creates the file at `path`, or empties the one there. Throws
    //! std::filesystem::filesystem_error when it cannot be opened for writing (no such folder,
    //! no right to write, a folder of that name).
    explicit OutputFile(const std::filesystem::path& path);

    //! Appends `bytes`. Throws std::filesystem::filesystem_error when they cannot be written.
    void write(std::string_view bytes);
    //! Writes what is buffered and closes the file. Throws std::filesystem::filesystem_error when
    //! that fails. Without a close, the destructor closes the file and ignores failures.
    void close();

  private:
    [[noreturn]] void fail(const char* what) const;

    std::filesystem::path path_;
    CHandle<std::FILE*, std::fclose> file_;
};

}  // namespace vexa::util
