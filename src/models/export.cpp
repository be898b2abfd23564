#include "models/export.hpp"

#include <filesystem>
#include <utility>

#include "compat.hpp"
#include "data/csv_file.hpp"
#include "data/json_file.hpp"
#include "data/xlsx_file.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/ntpath.hpp"
#include "util/posixpath.hpp"
#include "util/record.hpp"
#include "util/replacing_file.hpp"

namespace vexa::models {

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

std::string join(std::string_view folder, std::string_view name, bool windows) {
    // `name` is one file name: neither rule set lets it replace the folder.
    return windows ? util::ntpath::join(folder, name) : util::posixpath::join(folder, name);
}

// A default name as one file name: nothing in it separates folders.
std::string one_file_name(std::string_view name, bool windows) {
    std::string out(name);
    for (char& c : out) {
        if (is_separator(c, windows) || (windows && c == ':')) c = '_';
    }
    if (out == "." || out == "..") out = "_";
    return out;
}

}  // namespace

void write_excel(StreamingSource& streamer, const std::string& path) {
    log_params(
        "write_excel",
        [&] {
            util::replace_file(path, [&](const fs::path& temp) {
                data::write_xlsx_file(streamer.stream(), temp);
            });
        },
        streamer, path);
}

void write_csv(StreamingSource& streamer, const std::string& path) {
    log_params(
        "write_csv",
        [&] {
            util::replace_file(
                path, [&](const fs::path& temp) { data::write_csv_file(streamer.stream(), temp); });
        },
        streamer, path);
}

void write_json(StreamingSource& streamer, const std::string& path) {
    log_params(
        "write_json",
        [&] {
            util::replace_file(path, [&](const fs::path& temp) {
                data::write_json_file(streamer.stream(), temp);
            });
        },
        streamer, path);
}

void write_parquet(StreamingSource& streamer, const std::string& path) {
    log_params(
        "write_parquet",
        [&] {
            util::ReplacingFile file(path);
            if (streamer.write_parquet(file.path().string())) file.commit();
        },
        streamer, path);
}

void do_export(StreamingSource& streamer, const std::string& path, ExportFormat export_format) {
    switch (export_format) {
        case ExportFormat::parquet:
            write_parquet(streamer, path);
            return;
        case ExportFormat::xlsx:
            write_excel(streamer, path);
            return;
        case ExportFormat::csv:
            write_csv(streamer, path);
            return;
        case ExportFormat::json:
            write_json(streamer, path);
            return;
    }
}

void do_export(std::unique_ptr<data::BatchStream> df, const std::string& path,
               ExportFormat export_format) {
    std::unique_ptr<StreamingSource> streamer = StreamingSource::get_streamer(std::move(df));
    if (!streamer) throw util::ValueError("there is no result to write to " + path);
    do_export(*streamer, path, export_format);
}

void do_export(std::unique_ptr<data::BatchStream> df, const std::string& path,
               std::string_view export_format) {
    if (const auto format = util::enum_from_text<ExportFormat>(export_format)) {
        do_export(std::move(df), path, *format);
    }
}

ExportPathSystem host_path_system() {
    ExportPathSystem system;
    system.windows = !is_unix;
    system.is_dir = [](const std::string& path) {
        std::error_code ignored;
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
    if (system.is_dir(std::string(path))) return join(path, name, system.windows);
    const SplitPath parts = split_path(path, system.windows);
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

}  // namespace vexa::models
