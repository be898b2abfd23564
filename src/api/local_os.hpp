#pragma once
// The router /local (tag "local"): browsing the folders of the computer the service runs on,
// so the user can pick files and folders there. No folder is off limits: browsing the user's
// own machine is the purpose, and the service listens on the loopback address only.
//   GET  /local/get_home    the user's home folder;
//   GET  /local/path_down   a folder joined with a subfolder name (?root_path=&directory=);
//   GET  /local/path_up     the folder part of a path (?path=);
//   GET  /local/get_drives  the drive roots on Windows, [] elsewhere;
//   POST /local/list_dir    a folder's visible entries (?root_path=&include_directories=),
//                           folders then files, each in enumeration order; the body is the
//                           array of extensions a file must end with ("." and the text, with
//                           letter case), empty for all.
// Paths are joined and split by the rules of the running system: Windows' (util/ntpath.hpp)
// on Windows, POSIX (util/posixpath.hpp) elsewhere; only list_dir reads the disk.
//
// The handlers keep no state and run on the worker pool, many at once.

#include <boost/describe.hpp>
#include <string>

#include "http/route_table.hpp"
#include "util/record.hpp"

namespace vexa::api::local_os {

//! One entry of a folder listing.
struct PathEntry {
    std::string name;  //!< the entry's own name
    std::string path;  //!< the listed folder as the caller sent it, joined with the name
    bool is_dir = false;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "path", .required = true},
    };
    friend bool operator==(const PathEntry&, const PathEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(PathEntry, (), (name, path, is_dir))

//! `root_path` joined with `directory` by the running system's rules; the disk is not read.
[[nodiscard]] std::string join_path(const std::string& root_path, const std::string& directory);
//! The folder part of `path` by the running system's rules; the disk is not read.
[[nodiscard]] std::string parent_path(const std::string& path);

//! The routes of /local, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::local_os
