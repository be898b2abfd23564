/*
 * Cuts and joins Windows paths as plain text. drive_length fixes the prefix that split must not
 * cut into and tells join when a folder is a bare drive. has_extension looks at the last part that
 * split yields, while without_extension works on the whole text.
 */
#include "util/ntpath.hpp"

namespace vexa::util::ntpath {

namespace {

// "." followed by `extension` ends `text`.
bool ends_with_extension(std::string_view text, std::string_view extension) {
    // The strict size comparison guarantees a character before the extension, so the index cannot
    // wrap below zero.
    return text.size() > extension.size() && text.ends_with(extension) &&
           text[text.size() - extension.size() - 1] == '.';
}

}  // namespace

std::size_t drive_length(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]) &&
        (path.size() == 2 || !is_separator(path[2]))) {
        std::size_t server_end = 2;
        while (server_end < path.size() && !is_separator(path[server_end])) ++server_end;
        if (server_end == path.size()) return path.size();
        std::size_t share_end = server_end + 1;
        while (share_end < path.size() && !is_separator(path[share_end])) ++share_end;
        // "\\srv\share\x" has server_end 5 and share_end 11, the length of "\\srv\share".
        return share_end;
    }
    if (path.size() >= 2 && path[1] == ':') return 2;
    return 0;
}

Split split(std::string_view path) {
    const std::size_t drive = drive_length(path);
    std::size_t cut = path.size();
    while (cut > drive && !is_separator(path[cut - 1])) --cut;
    const std::string_view head = path.substr(0, cut);
    // For "C:\x" the cut is 3 and this loop stops at 2, the drive's end, so the separator is put
    // back and the folder is "C:\".
    std::size_t end = head.size();
    while (end > drive && is_separator(head[end - 1])) --end;
    // A folder part made of separators only is a root and keeps them.
    if (end == drive) end = head.size();
    return {std::string(head.substr(0, end)), std::string(path.substr(cut))};
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    const bool bare_drive = folder.size() == 2 && drive_length(folder) == 2;
    if (!folder.empty() && !is_separator(folder.back()) && !bare_drive) out += '\\';
    out += name;
    return out;
}

bool has_extension(std::string_view path, std::span<const std::string_view> extensions) {
    const std::string last = split(path).last;
    for (const std::string_view extension : extensions) {
        if (ends_with_extension(last, extension)) return true;
    }
    return false;
}

std::string without_extension(std::string_view path, std::span<const std::string_view> extensions) {
    for (const std::string_view extension : extensions) {
        // The first match returns, so one extension goes at most: with "csv", "a.csv.csv" gives
        // "a.csv".
        if (ends_with_extension(path, extension)) {
            return std::string(path.substr(0, path.size() - extension.size() - 1));
        }
    }
    return std::string(path);
}

}  // namespace vexa::util::ntpath
