// The file set: listing a connection's files with the shell patterns of its options, naming
// their tables, and the relative paths by which the rest of the system names them.
#include "core/file_set.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "compat.hpp"
#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "util/cancel.hpp"
#include "util/known_error.hpp"

namespace vexa::core {

namespace {

namespace fs = std::filesystem;

constexpr char k_sep = '/';

std::optional<std::string> text_option(const util::JsonObject& options, std::string_view name) {
    const auto found = options.find(name);
    if (found == options.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
}

bool bool_option(const util::JsonObject& options, std::string_view name) {
    const auto found = options.find(name);
    if (found == options.end()) return false;
    const nlohmann::ordered_json& value = found->second;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.is_null();
}

// The text after the last separator, as a path's last component.
std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind(k_sep);
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view folder, std::string_view path) {
    if (!path.empty() && path.front() == k_sep) return std::string(path);
    if (folder.empty()) return std::string(path);
    std::string out(folder);
    if (out.back() != k_sep) out += k_sep;
    out += path;
    return out;
}

bool has_magic(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

bool is_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool component_matches(const std::string& pattern, const std::string& name) {
    if (is_hidden(name) && !is_hidden(pattern)) return false;
    // Backslashes are plain characters in these patterns, as the option's help text has them.
    return fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A folder as the file system knows it, whatever path (symbolic links included) leads there.
using FolderId = std::pair<dev_t, ino_t>;

// The folder a path leads to (links followed); nullopt for anything else or what cannot be read.
std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderId{info.st_dev, info.st_ino};
}

// What one search may still look at. Every entry listed counts, so that no tree (a root of "/",
// folders linked into themselves) keeps a search going for long; the search also stops when the
// work it is done for is cancelled (a client that went away, a service that stops).
class Budget {
  public:
    explicit Budget(std::size_t entries) : left_(entries), limit_(entries) {}

    void take() {
        util::throw_if_cancelled();
        if (left_ == 0) {
            throw util::KnownError("Слишком много файлов и папок: поиск остановлен после " +
                                   std::to_string(limit_) +
                                   " записей. Укажите более узкий каталог или шаблон");
        }
        --left_;
    }

  private:
    std::size_t left_;
    const std::size_t limit_;
};

// Entry names of a folder in listing order; nothing for a folder that cannot be read.
std::vector<std::string> list_names(const fs::path& folder, Budget& budget) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        budget.take();
        names.push_back(it->path().filename().string());
    }
    return names;
}

class Globber {
  public:
    Globber(std::string root, bool recursive, Budget& budget)
        : root_(std::move(root)), recursive_(recursive), budget_(budget) {}

    void match(const std::string& rel, const std::vector<std::string>& parts, std::size_t index,
               std::vector<std::string>& out) const {
        const std::string& part = parts[index];
        const bool last = index + 1 == parts.size();
        if (recursive_ && part == "**") {
            if (last) {
                // "**" alone: everything below, folders too.
                walk(rel, [&](const std::string& found, bool) { out.push_back(found); });
                return;
            }
            // Zero levels first, then every folder below, depth-first in listing order.
            match(rel, parts, index + 1, out);
            walk(rel, [&](const std::string& found, bool folder) {
                if (folder) match(found, parts, index + 1, out);
            });
            return;
        }
        if (!has_magic(part)) {
            const std::string found = join_rel(rel, part);
            std::error_code ec;
            if (last) {
                if (fs::exists(fs::symlink_status(full(found), ec))) out.push_back(found);
            } else if (is_dir(full(found))) {
                match(found, parts, index + 1, out);
            }
            return;
        }
        // Without recursion a "**" is any one name, as "*" is.
        const std::string pattern = part == "**" ? "*" : part;
        for (const std::string& name : list_names(full_folder(rel), budget_)) {
            if (!component_matches(pattern, name)) continue;
            const std::string found = join_rel(rel, name);
            if (last) {
                out.push_back(found);
            } else if (is_dir(full(found))) {
                match(found, parts, index + 1, out);
            }
        }
    }

  private:
    // Visits every entry below `rel`, depth-first in listing order, telling whether it is a
    // folder to look into. Each folder is looked into once: a link back to a folder already
    // seen (a ".." link, a link to the root) is visited as an entry only.
    template <class F>
    void walk(const std::string& rel, const F& visit) const {
        std::set<FolderId> seen;
        if (const auto start = folder_id(full_folder(rel))) seen.insert(*start);
        walk_below(rel, visit, seen);
    }

    template <class F>
    void walk_below(const std::string& rel, const F& visit, std::set<FolderId>& seen) const {
        for (const std::string& name : list_names(full_folder(rel), budget_)) {
            if (is_hidden(name)) continue;
            const std::string found = join_rel(rel, name);
            const std::optional<FolderId> folder = folder_id(full(found));
            const bool new_folder = folder && seen.insert(*folder).second;
            visit(found, new_folder);
            if (new_folder) walk_below(found, visit, seen);
        }
    }

    static std::string join_rel(const std::string& rel, std::string_view name) {
        if (rel.empty()) return std::string(name);
        return rel == std::string(1, k_sep) ? rel + std::string(name) : join(rel, name);
    }
    fs::path full(const std::string& rel) const { return fs::path(join(root_, rel)); }
    fs::path full_folder(const std::string& rel) const {
        if (rel.empty()) return fs::path(root_.empty() ? "." : root_);
        return full(rel);
    }

    const std::string root_;
    const bool recursive_;
    Budget& budget_;
};

std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(k_sep, start), path.size());
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// An absolute, normalised path as a list of components: "." dropped, ".." taking one back.
std::vector<std::string> absolute_parts(std::string_view path) {
    std::string text(path);
    if (text.empty() || text.front() != k_sep) {
        std::error_code ec;
        text = join(fs::current_path(ec).string(), text);
    }
    std::vector<std::string> parts;
    for (std::string& part : split(text)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace

std::vector<std::string> glob_files(const std::string& root, std::string_view pattern,
                                    bool recursive, std::size_t max_entries) {
    std::vector<std::string> out;
    const std::vector<std::string> parts = split(pattern);
    if (parts.empty()) return out;
    Budget budget(max_entries);
    if (pattern.front() == k_sep) {
        Globber(std::string(1, k_sep), recursive, budget)
            .match(std::string(1, k_sep), parts, 0, out);
    } else {
        Globber(root, recursive, budget).match("", parts, 0, out);
    }
    return out;
}

std::string table_name_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    const std::string extension(dot == std::string_view::npos ? file_name
                                                              : file_name.substr(dot + 1));
    const std::string suffix = "." + extension;
    std::string name;
    for (std::size_t i = 0; i < file_name.size();) {
        if (file_name.substr(i, suffix.size()) == suffix) {
            i += suffix.size();
            continue;
        }
        name += file_name[i++];
    }
    for (char& c : name) {
        if (c == '.' || c == '-' || c == ' ') c = '_';
    }
    return name;
}

FilesOptions::FilesOptions(const Connection& connection)
    : FilesOptions(connection.custom_options(), connection.engine_class().extensions) {}

FilesOptions::FilesOptions(const util::JsonObject& options, std::vector<std::string> extensions)
    : root_path_(text_option(options, k_root_path)),
      path_pattern_(text_option(options, k_path_pattern)),
      include_subdirectories_(bool_option(options, k_include_subdirectories)),
      load_to_memory_(bool_option(options, "load_to_memory")),
      cache_(bool_option(options, "cache")),
      extensions_(std::move(extensions)) {}

FilePaths FilesOptions::get_file_paths() const {
    debug_log("searching for files");
    FilePaths paths;
    if (!root_path_) return paths;
    const std::string& root_path = *root_path_;
    debug_log("root path: " + root_path);
    check_path_allowed(root_path);
    std::vector<std::string> found;
    std::string root = root_path;
    std::error_code ec;
    if (fs::is_regular_file(root_path, ec)) {
        debug_log("single file");
        const auto slash = root_path.rfind(k_sep);
        root = slash == std::string::npos ? std::string() : root_path.substr(0, slash);
        found.emplace_back(base_name(root_path));
    } else {
        debug_log("not single file");
        const std::string prefix = include_subdirectories_ ? std::string("**") + k_sep : "";
        if (path_pattern_ && *path_pattern_ == "*.*") {
            for (const std::string& extension : extensions_) {
                debug_log("searching for " + extension);
                for (std::string& match :
                     glob_files(root, prefix + "*." + extension, include_subdirectories_)) {
                    found.push_back(std::move(match));
                }
            }
        } else if (!path_pattern_) {
            error_log("Empty pattern");
            return paths;
        } else {
            debug_log("before running glob");
            const std::string pattern = prefix + *path_pattern_;
            debug_log("using pattern " + pattern);
            std::vector<std::string> matches = glob_files(root, pattern, include_subdirectories_);
            debug_log("after running glob");
            debug_log(matches);
            for (std::string& match : matches) found.push_back(std::move(match));
        }
    }
    // A folder that holds the service's own folders (the home folder, say) lists them too.
    const PrivatePaths private_paths;
    for (const std::string& path : found) {
        const std::string_view name = base_name(path);
        if (exclusion_pattern_ && name.find(*exclusion_pattern_) != std::string_view::npos) {
            continue;
        }
        std::string table = table_name_of(name);
        std::string full = join(root, path);
        if (private_paths.contains(full)) {
            debug_log("leaving out a file of the service: " + full);
            continue;
        }
        debug_log(table + " -> " + full);
        paths.insert_or_assign(std::move(table), std::move(full));
    }
    return paths;
}

FilePaths FilesOptions::get_file_paths_relative() const {
    FilePaths paths = get_file_paths();
    if (!root_path_) return paths;
    for (auto& [table, path] : paths) path = convert_path_to_relative(path);
    return paths;
}

std::string FilesOptions::convert_path_to_relative(std::string_view path) const {
    if (!root_path_) return std::string(path);
    if (path == *root_path_) return std::string(base_name(path));
    const std::vector<std::string> target = absolute_parts(path);
    const std::vector<std::string> start = absolute_parts(*root_path_);
    std::size_t common = 0;
    while (common < target.size() && common < start.size() && target[common] == start[common]) {
        ++common;
    }
    std::string out;
    for (std::size_t i = common; i < start.size(); ++i) out = join(out, "..");
    for (std::size_t i = common; i < target.size(); ++i) out = join(out, target[i]);
    return out.empty() ? "." : out;
}

std::string FilesOptions::convert_path_to_full(std::string_view relative_path) const {
    if (!root_path_) return std::string(relative_path);
    if (base_name(*root_path_) == relative_path) return *root_path_;
    return join(*root_path_, relative_path);
}

}  // namespace vexa::core
