#pragma once
// POSIX path rules on texts, for the paths of the system the service runs on when that is not
// Windows (util/ntpath.hpp holds the Windows rules): "/" alone separates, and nothing leads a
// path but the root. Nothing here touches the file system or normalises anything.
//
// Everything here is pure and thread-safe.

#include <string>
#include <string_view>

#include "util/ntpath.hpp"

namespace vexa::util::posixpath {

//! `path` cut at its last "/": "/d/x.csv" gives "/d" and "x.csv", "x" gives "" and "x", "/x"
//! gives "/" and "x"; trailing slashes leave the folder part unless it is made of them only.
[[nodiscard]] ntpath::Split split(std::string_view path);

//! `name` joined to `folder`: an absolute `name` (starting with "/") replaces `folder`;
//! otherwise a "/" goes between them unless `folder` is empty or ends with one.
[[nodiscard]] std::string join(std::string_view folder, std::string_view name);

}  // namespace vexa::util::posixpath
