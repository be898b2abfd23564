/*
 * Writes results to files and turns the target a user gave into the path of the file to write. The
 * path rules work on text under a Windows or Unix flag and reach the disk through the callbacks of
 * ExportPathSystem, so either rule set can run on any host. The do_export overloads narrow step by
 * step: a format name becomes an enum value, a batch stream becomes a StreamingSource, and the
 * overload taking that source writes. None of them checks the path, so validate_export_path has to
 * come first.
 */
#include "models/export.hpp"

#include <filesystem>
#include <utility>

#include "compat.hpp"
#include "data/result_writer.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/replacing_file.hpp"

namespace vexa::models {

namespace {

namespace fs = std::filesystem;

// ---- path rules ----

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// The drive of a Windows path: "C:", or "\\server\share" of a network path; empty otherwise.
std::size_t drive_length(std::string_view path) {
    // Exactly two leading separators open a network path; a third one makes it an ordinary rooted
    // path with no drive. `\\srv\data\out.csv` gives 10, the length of `\\srv\data`, and `\\srv`
    // alone counts whole.
    if (path.size() >= 2 && is_separator(path[0], true) && is_separator(path[1], true) &&
        (path.size() == 2 || !is_separator(path[2], true))) {
        std::size_t server_end = 2;
        while (server_end < path.size() && !is_separator(path[server_end], true)) ++server_end;
        if (server_end == path.size()) return path.size();
        std::size_t share_end = server_end + 1;
        while (share_end < path.size() && !is_separator(path[share_end], true)) ++share_end;
        return share_end;
    }
    if (path.size() >= 2 && path[1] == ':') return 2;
    return 0;
}

}  // namespace

SplitPath split_path(std::string_view path, bool windows) {
    // The drive is a floor for both scans below, so no part of it is taken for a file name:
    // "C:out.csv" splits into "C:" and "out.csv".
    const std::size_t drive = windows ? drive_length(path) : 0;
    std::size_t cut = path.size();
    while (cut > drive && !is_separator(path[cut - 1], windows)) --cut;
    std::string_view head = path.substr(0, cut);
    std::size_t end = head.size();
    while (end > drive && is_separator(head[end - 1], windows)) --end;
    // A folder part made of separators only is a root and keeps them.
    if (end == drive) end = head.size();
    // "a/b/" gives "a/b" and an empty last part, "/x.csv" gives "/" and "x.csv", and a plain
    // "x.csv" has an empty folder.
    return {std::string(head.substr(0, end)), std::string(path.substr(cut))};
}

namespace {

std::string join(std::string_view folder, std::string_view name, bool windows) {
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    // "C:" without a separator means the current folder of that drive, so "C:" and "x" join to
    // "C:x"; a backslash between them would point to the root instead.
    const bool bare_drive = windows && drive_length(folder) == folder.size() && folder.size() == 2;
    if (!is_separator(out.back(), windows) && !bare_drive) out += windows ? '\\' : '/';
    out += name;
    return out;
}

// A default name as one file name: nothing in it separates folders.
std::string one_file_name(std::string_view name, bool windows) {
    std::string out(name);
    for (char& c : out) {
        // On Windows a colon would be read as a drive mark, so "a/b:c" becomes "a_b_c" there and
        // "a_b:c" elsewhere.
        if (is_separator(c, windows) || (windows && c == ':')) c = '_';
    }
    // These two would name a folder, not a file.
    if (out == "." || out == "..") out = "_";
    return out;
}

// The name each format's export is logged under: its writer's in the call log.
struct LoggedName {
    ExportFormat format;
    std::string_view name;
};
constexpr LoggedName k_logged_names[] = {{ExportFormat::csv, "write_csv"},
                                         {ExportFormat::xlsx, "write_excel"},
                                         {ExportFormat::parquet, "write_parquet"},
                                         {ExportFormat::json, "write_json"}};

std::string_view logged_name(ExportFormat format) {
    for (const LoggedName& entry : k_logged_names) {
        if (entry.format == format) return entry.name;
    }
    return "write";
}

}  // namespace

void do_export(StreamingSource& streamer, const std::string& path, ExportFormat export_format) {
    log_params(
        logged_name(export_format),
        [&] {
            // The format's name is its writer's in the registry.
            const std::string name = util::to_json(export_format).get<std::string>();
            // Made before the target is touched, so a failure to get a writer leaves no file work
            // begun.
            std::unique_ptr<data::ResultWriter> writer = data::make_writer(name, streamer.stream());
            util::ReplacingFile file(path);
            // The writer works on the replacement's own path; only a true result commits it to the
            // target.
            if (writer->write_file(file.path())) file.commit();
        },
        streamer, path);
}

void do_export(std::unique_ptr<data::BatchStream> df, const std::string& path,
               ExportFormat export_format) {
    std::unique_ptr<StreamingSource> streamer = StreamingSource::get_streamer(std::move(df));
    if (!streamer) throw util::ValueError("there is no result to write to " + path);
    do_export(*streamer, path, export_format);
}

void do_export(std::unique_ptr<data::BatchStream> df, const std::string& path,
               std::string_view export_format) {
    // A name that matches no format writes nothing and throws nothing; the stream is then simply
    // released.
    if (const auto format = util::enum_from_text<ExportFormat>(export_format)) {
        do_export(std::move(df), path, *format);
    }
}

ExportPathSystem host_path_system() {
    ExportPathSystem system;
    system.windows = !is_unix;
    system.is_dir = [](const std::string& path) {
        std::error_code ignored;
        // A path that cannot be examined counts as no folder, whereas a failure to create folders
        // below throws.
        return std::filesystem::is_directory(path, ignored);
    };
    system.create_directories = [](const std::string& path) {
        std::filesystem::create_directories(path);
    };
    return system;
}

std::string validate_export_path(std::string_view path, std::string_view default_name,
                                 const ExportPathSystem& system) {
    const std::string name = one_file_name(default_name, system.windows);
    // An existing folder is tested first, because "out" looks the same as a file name: it becomes
    // "out/name" if the folder exists, and otherwise stays the file "out".
    if (system.is_dir(std::string(path))) return join(path, name, system.windows);
    const SplitPath parts = split_path(path, system.windows);
    if (!parts.folder.empty()) {
        debug_log("creating " + parts.folder);
        system.create_directories(parts.folder);
    }
    // An empty last part means the target ended in a separator or was empty: "new/" becomes
    // "new/name", and "" becomes the bare default name.
    if (!parts.last.empty()) return std::string(path);
    info_log("validate_export_path: unexpected target without a file name, writing " + name +
             " into the folder " + parts.folder);
    return join(path, name, system.windows);
}

std::string validate_export_path(std::string_view path, std::string_view default_name) {
    // The target the user gave is judged before any folder is made for it, and the file that
    // would be written once its name is known.
    check_path_allowed(path);
    std::string target = validate_export_path(path, default_name, host_path_system());
    // A folder target such as "out" passed the first check without the file name that has since
    // been added.
    check_path_allowed(target);
    return target;
}

}  // namespace vexa::models
