/*
 * Lets a client browse the file system of the machine the service runs on: home folder, drives,
 * path joining and splitting, and the content of one folder. The handlers in router unpack the
 * request's parameters and hand them to the functions above it. join_path serves a route of its
 * own and list_directory alike, so full paths have the same form in both answers. No state is
 * kept, and each listing reads the disk anew.
 */
#include "api/local_os.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "compat.hpp"
#include "http/params.hpp"
#include "util/error.hpp"
#include "util/ntpath.hpp"
#include "util/posixpath.hpp"

namespace vexa::api::local_os {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

http::Response get_home_directory() { return http::json_response(get_home_dir().string()); }

// On systems other than Windows the loop is compiled out and the answer is an empty array, not an
// error.
http::Response get_drives() {
    Json drives = Json::array();
#ifdef _WIN32
    // Every logical drive as the system lists it, none of them tested.
    const DWORD bits = ::GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if (bits & (1u << letter)) drives.push_back(std::string(1, char('A' + letter)) + ":\\");
    }
#endif
    return http::json_response(drives);
}

// Extensions are given without their dot and compared case-sensitively. For a.json and json the
// sizes are 6 and 4, so the character at 6 - 4 - 1 = 1 must be the dot; myjson fails there. A
// filter entry written .json does not match a.json, since the character before it is the letter a.
bool listed_file(std::string_view name, const std::vector<std::string>& extension_filter) {
    if (extension_filter.empty()) return true;
    for (const std::string& extension : extension_filter) {
        // The size test must come first: with equal sizes the index below would wrap around, as
        // sizes are unsigned.
        if (name.size() > extension.size() && name.ends_with(extension) &&
            name[name.size() - extension.size() - 1] == '.')
            return true;
    }
    return false;
}

http::Response list_directory(const std::string& root_path,
                              const std::vector<std::string>& extension_filter,
                              bool include_directories) {
    // A NUL would cut the path the system opens short of the one the caller named.
    check_path_text(root_path);
    std::error_code error;
    // With an error_code, is_directory returns false for a missing path, a plain file and a path
    // that cannot be examined, so all three get the 404.
    if (!fs::is_directory(root_path, error)) throw util::HttpError(404, "Directory not found");
    // Two lists put folders ahead of files in the answer; within each, the order is the
    // iterator's, which the standard leaves unspecified.
    std::vector<PathEntry> folders;
    std::vector<PathEntry> files;
    // An unreadable folder throws here and is answered as a failure of the service.
    for (const fs::directory_entry& entry : fs::directory_iterator(root_path)) {
        if (is_hidden(entry)) continue;
        const std::string name = entry.path().filename().string();
        // Links are followed; one whose target is gone is neither and is left out.
        std::error_code status_error;
        const fs::file_status status = entry.status(status_error);
        if (fs::is_directory(status)) {
            if (include_directories) folders.push_back({name, join_path(root_path, name), true});
        } else if (fs::is_regular_file(status)) {
            if (listed_file(name, extension_filter))
                files.push_back({name, join_path(root_path, name), false});
        }
    }
    Json out = Json::array();
    for (const PathEntry& entry : folders) out.push_back(util::to_json(entry));
    for (const PathEntry& entry : files) out.push_back(util::to_json(entry));
    return http::json_response(out);
}

}  // namespace

// The platform of the build picks the path rules, not the look of the path passed in.
std::string join_path(const std::string& root_path, const std::string& directory) {
    if constexpr (is_unix) return util::posixpath::join(root_path, directory);
    return util::ntpath::join(root_path, directory);
}

std::string parent_path(const std::string& path) {
    if constexpr (is_unix) return util::posixpath::split(path).folder;
    return util::ntpath::split(path).folder;
}

http::RouteTable router() {
    http::RouteTable table("/local", {"local"});
    table.add({.method = "GET",
               .path = "/get_home",
               .name = "get_home_directory",
               .handler = [](http::Args&) { return get_home_directory(); },
               .summary = "get home directory"});
    // The handlers copy these handles through [=], because the locals end with router() while the
    // handlers live on in the table. root_path is shared by /path_down and /list_dir.
    const auto root_path = http::query<std::string>("root_path");
    const auto directory = http::query<std::string>("directory");
    table.add({.method = "GET",
               .path = "/path_down",
               .name = "join_path",
               .handler =
                   [=](http::Args& a) {
                       return http::json_response(join_path(a[root_path], a[directory]));
                   },
               .params = {root_path, directory},
               .summary = "get full path"});
    const auto path = http::query<std::string>("path");
    table.add({.method = "GET",
               .path = "/path_up",
               .name = "join_path",
               .handler = [=](http::Args& a) { return http::json_response(parent_path(a[path])); },
               .params = {path},
               .summary = "get full path"});
    table.add({.method = "GET",
               .path = "/get_drives",
               .name = "get_drives",
               .handler = [](http::Args&) { return get_drives(); },
               .summary = "Return a list containing the names of drives on a Windows system."});
    // Folders are listed unless the request turns them off; the extension filter comes from the
    // body and does not affect them.
    const auto include_directories = http::query<bool>("include_directories", true);
    const auto extension_filter = http::body<std::vector<std::string>>("extension_filter");
    table.add(
        {.method = "POST",
         .path = "/list_dir",
         .name = "list_directory",
         .handler =
             [=](http::Args& a) {
                 return list_directory(a[root_path], a[extension_filter], a[include_directories]);
             },
         .params = {root_path, include_directories, extension_filter},
         .summary = "list directory",
         .description = "List the folders and files of root_path.\n\n"
                        "The body lists the extensions of the files to include, for "
                        "example [\"json\", \"csv\"]; an empty list includes every file.",
         .response_model =
             [](util::SchemaDefs& defs) {
                 // A list answer is named after its operation, as the API has always
                 // described it.
                 nlohmann::ordered_json schema = util::json_schema<std::vector<PathEntry>>(defs);
                 schema["title"] = "Response List Directory Local List Dir Post";
                 return schema;
             }});
    return table;
}

}  // namespace vexa::api::local_os
