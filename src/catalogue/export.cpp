/*
 * Turns a user's target into a file path and writes one query result to it. validate_export_path
 * decides between file and folder and creates missing folders, taking its disk access and path
 * rules from an ExportPathSystem, so the same logic runs under either rule set. The do_export
 * overloads narrow down to the one taking a StreamingSource, where the writer fills a temporary
 * file that replaces the target only on commit. Path validation comes first, because do_export
 * creates no folders itself.
 */
#include "catalogue/export.hpp"

#include <filesystem>
#include <utility>

#include "compat.hpp"
#include "data/result_writer.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/ntpath.hpp"
#include "util/posixpath.hpp"
#include "util/record.hpp"
#include "util/replacing_file.hpp"

namespace vexa::catalogue {

using models::ExportFormat;

using core::StreamingSource;

namespace {

namespace fs = std::filesystem;

// ---- path rules ----

bool is_separator(char c, bool windows) {
    return windows ? util::ntpath::is_separator(c) : c == '/';
}

}  // namespace

SplitPath split_path(std::string_view path, bool windows) {
    util::ntpath::Split parts = windows ? util::ntpath::split(path) : util::posixpath::split(path);
    return {std::move(parts.folder), std::move(parts.last)};
}

namespace {

// Expects a `name` already passed through one_file_name with the same `windows` value.
std::string join(std::string_view folder, std::string_view name, bool windows) {
    // `name` is one file name: neither rule set lets it replace the folder.
    return windows ? util::ntpath::join(folder, name) : util::posixpath::join(folder, name);
}

// A default name as one file name: nothing in it separates folders.
std::string one_file_name(std::string_view name, bool windows) {
    // Under Windows rules "a/b:c" becomes "a_b_c"; under POSIX rules it becomes "a_b:c", since a
    // colon is an ordinary character there.
    std::string out(name);
    for (char& c : out) {
        if (is_separator(c, windows) || (windows && c == ':')) c = '_';
    }
    // These two hold no separator, so the loop leaves them alone, yet they would name the folder
    // itself or its parent.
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
    // Reached only by a format without a row in k_logged_names; the export still runs and just
    // logs under this general name.
    return "write";
}

}  // namespace

void do_export(StreamingSource& streamer, const std::string& path, ExportFormat export_format) {
    log_params(
        logged_name(export_format),
        [&] {
            // The format's name is its writer's in the registry.
            const std::string name = util::to_json(export_format).get<std::string>();
            std::unique_ptr<data::ResultWriter> writer = data::make_writer(name, streamer.stream());
            util::ReplacingFile file(path);
            // Without the commit the target keeps its earlier content, whether write_file answers
            // false or throws.
            if (writer->write_file(file.path())) file.commit();
        },
        streamer, path);
}

void do_export(std::unique_ptr<data::BatchStream> stream, const std::string& path,
               ExportFormat export_format) {
    // The streamer takes over the stream and lives until the write below has returned.
    std::unique_ptr<StreamingSource> streamer = StreamingSource::get_streamer(std::move(stream));
    if (!streamer) throw util::ValueError("there is no result to write to " + path);
    do_export(*streamer, path, export_format);
}

void do_export(std::unique_ptr<data::BatchStream> stream, const std::string& path,
               std::string_view export_format) {
    // With an unknown text the stream is destroyed unread when the call ends.
    if (const auto format = util::enum_from_text<ExportFormat>(export_format)) {
        do_export(std::move(stream), path, *format);
    }
}

ExportPathSystem host_path_system() {
    ExportPathSystem system;
    system.windows = !is_unix;
    system.is_dir = [](const std::string& path) {
        // The error_code overload answers false instead of throwing, so a path that cannot be
        // examined counts as no folder and goes on to be split.
        std::error_code ignored;
        return std::filesystem::is_directory(path, ignored);
    };
    // This overload throws, so a folder that cannot be made ends the validation before any path is
    // answered.
    system.create_directories = [](const std::string& path) {
        std::filesystem::create_directories(path);
    };
    return system;
}

std::string validate_export_path(std::string_view path, std::string_view default_name,
                                 const ExportPathSystem& system) {
    const std::string name = one_file_name(default_name, system.windows);
    if (system.is_dir(std::string(path))) return join(path, name, system.windows);
    // Not an existing folder: "/out/new/r.csv" gives folder "/out/new" and last "r.csv", while
    // "/out/new/" gives the same folder and an empty last.
    const SplitPath parts = split_path(path, system.windows);
    // A bare "r.csv" has no folder part, so there is nothing to create.
    if (!parts.folder.empty()) {
        debug_log("creating " + parts.folder);
        system.create_directories(parts.folder);
    }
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
    check_path_allowed(target);
    return target;
}

}  // namespace vexa::catalogue
