#pragma once
// Windows path rules on texts, whatever system the service runs on: paths that the add-in sends
// or stores (task targets, connections' root paths, folders to browse) were written on Windows,
// and they are split, joined and compared as Windows reads them. "\" and "/" both separate; a
// drive ("C:") or a network share ("\\server\share") leads a path and belongs to its folder part.
// Nothing here touches the file system or normalises anything: no case folding, no "/" to "\"
// conversion, no resolution of "." or "..".
//
// Everything here is pure and thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace vexa::util::ntpath {

//! Whether `c` separates path components ("\" or "/").
[[nodiscard]] constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

//! The length of the drive that leads `path`: 2 for "C:", the length of "\\server\share" for a
//! network path (the whole path when it names a server only), 0 without one.
[[nodiscard]] std::size_t drive_length(std::string_view path);

//! A path cut at its last separator.
struct Split {
    std::string folder;  //!< without trailing separators, unless it is a root ("\", "C:\")
    std::string last;    //!< the part after the last separator; empty when the path ends in one
    friend bool operator==(const Split&, const Split&) = default;
};
//! `path` cut at its last separator after its drive: "C:\d\x.csv" gives "C:\d" and "x.csv",
//! "C:x.csv" gives "C:" and "x.csv", "C:\d\" gives "C:\d" and "".
[[nodiscard]] Split split(std::string_view path);

//! `name` appended to `folder`, with a "\" between them unless `folder` is empty, ends with a
//! separator or is a bare drive ("C:" joined with "x" gives "C:x").
[[nodiscard]] std::string join(std::string_view folder, std::string_view name);

//! Whether the last component of `path` ends with "." and one of `extensions` (compared with
//! letter case). A path ending in a separator has no extension.
[[nodiscard]] bool has_extension(std::string_view path,
                                 std::span<const std::string_view> extensions);

//! `path` without its final "." and extension when the whole path ends with "." followed by one
//! of `extensions` (tried in their order, with letter case); otherwise `path` unchanged. The key
//! under which paths that differ only by such an extension are the same file.
[[nodiscard]] std::string without_extension(std::string_view path,
                                            std::span<const std::string_view> extensions);

}  // namespace vexa::util::ntpath
