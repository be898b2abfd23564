#pragma once
// Writing a file so that its target is replaced whole or not at all: the new content goes to a
// temporary file in the target's folder, which takes the target's name once it is complete. A
// crash or a failure meanwhile leaves the previous target as it was; the road of every result
// file and interchange file.
//
// The temporary file is ".<target name>.<16 hex digits>.tmp", held locked while it is written.
// One that a crashed writer left behind is removed by the next replacement of the same target,
// whichever process makes it; one whose writer still works is left alone.
//
// Move-only; used by one thread at a time. Replacements of one target may run at once: each
// writes its own temporary file, and the last to finish gives the target its content.

#include <filesystem>

#include "util/file_descriptor.hpp"

namespace vexa::util {

class ReplacingFile {
  public:
    //! Removes what crashed writers left of replacements of `target`, then creates an empty
    //! temporary file beside it. A target that is a symbolic link stands for the file it leads
    //! to, which is replaced (the link stays). Throws std::filesystem::filesystem_error when the
    //! temporary file cannot be created (no such folder, no right to write there).
    explicit ReplacingFile(const std::filesystem::path& target);
    //! Removes the temporary file unless commit() has moved it into place.
    ~ReplacingFile();
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) = delete;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    //! Where the content is to be written (by any writer that opens the file by its path and
    //! writes it from the start).
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    //! The file it replaces.
    [[nodiscard]] const std::filesystem::path& target() const { return target_; }

    //! Puts what was written on disk and moves it over the target, with the permissions the
    //! target had. Throws std::filesystem::filesystem_error when that fails (the target is then
    //! unchanged). Once only.
    void commit();

  private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    FileDescriptor fd_;  // the temporary file, locked while this object holds it
};

//! Removes, in `folder` and below it, the temporary files of replacements whose writers are
//! gone (a process killed while it wrote); those being written stay. Best effort: what cannot
//! be read or removed stays, and nothing is thrown.
void remove_abandoned_temporaries(const std::filesystem::path& folder);

//! Replaces `target` with what `write(path)` writes at the temporary path; a write that throws
//! leaves the target unchanged and no temporary file. Throws what ReplacingFile and `write`
//! throw.
template <class Write>
void replace_file(const std::filesystem::path& target, Write&& write) {
    ReplacingFile file(target);
    write(file.path());
    file.commit();
}

}  // namespace vexa::util
