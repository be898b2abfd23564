#pragma once
// Result files (models.export): the result of one query run written to a file as an Excel
// workbook, comma-separated text, a JSON array of row objects or Apache Parquet, and the target
// path that a user gave (a file or a folder) turned into the path of the file to write.
//
// A task that writes its saved query's result and the route that exports a saved query's result
// both call validate_export_path on their target, then do_export with the query's stream. Each
// format is the writer of that name in the registry of data/result_writer.hpp (csv, xlsx,
// parquet, json; see data/csv_file.hpp, data/json_file.hpp, data/xlsx_file.hpp and
// data/duck_load.hpp), and every writer streams: memory holds a batch or two of the result
// whatever its length.
//
// Nothing here is shared; each call runs on its caller's thread and touches only the file system.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/reporting.hpp"
#include "data/batch_stream.hpp"
#include "models/export_format.hpp"

namespace vexa::catalogue {

//! Writes the result `stream` to the file `path` (replacing one there) in `export_format`. Throws
//! util::ValueError when there is no result (a null stream), and what the writer throws: the
//! stream's errors, the file system's (std::filesystem::filesystem_error), and the writers' own
//! (data::WorkbookError, util::TypeError for a value Excel cannot hold, data::DataError, and
//! duck::Error for a Parquet file that DuckDB cannot write). The file is written beside `path`
//! and takes its place only once complete (util/replacing_file.hpp): a failure or a crash leaves
//! the previous file as it was and no temporary file.
void do_export(std::unique_ptr<data::BatchStream> stream, const std::string& path,
               models::ExportFormat export_format);
//! The same with the format given as its text; a text that names no format writes nothing and
//! throws nothing.
void do_export(std::unique_ptr<data::BatchStream> stream, const std::string& path,
               std::string_view export_format);
//! The same for the source of a run that a caller holds in a Reporter (its `streamer`), which
//! is read once here. Logs its call and its end at debug level under the name of the format's
//! writer: write_excel, write_csv, write_json or write_parquet.
void do_export(core::StreamingSource& streamer, const std::string& path,
               models::ExportFormat export_format);

//! What validate_export_path needs of the file system, and the path rules it splits and joins
//! paths by: Windows ("\" and "/" both separate, a drive or a \\server\share prefix belongs to the
//! folder part, paths are joined with a backslash) or POSIX ("/" only).
struct ExportPathSystem {
    bool windows = false;
    //! Whether the path names an existing folder.
    std::function<bool(const std::string&)> is_dir;
    //! Creates the folder with every missing parent; an existing folder is no error. Throws when
    //! the folder cannot be made.
    std::function<void(const std::string&)> create_directories;
};

//! A path cut at its last separator under the Windows or the POSIX rules of ExportPathSystem.
struct SplitPath {
    std::string folder;  //!< without trailing separators, unless it is a root ("/", "C:\\")
    std::string last;    //!< the part after the last separator; empty when the path ends in one
};
[[nodiscard]] SplitPath split_path(std::string_view path, bool windows);

//! The real file system under the path rules of the system the service runs on.
ExportPathSystem host_path_system();

//! The path of the file to write for the target `path` that a user gave:
//!   - an existing folder: `default_name` in it; nothing is created;
//!   - otherwise the folder part of `path` (all before its last separator; a root such as "C:\"
//!     keeps its separator) is created with its missing parents (logged at debug level as
//!     "creating <folder>"), and `path` itself is answered when it names a file after its last
//!     separator, else (an empty path, or one ending in a separator) `default_name` in it, with
//!     an information-level log line.
//! `default_name` is taken as one file name: a separator in it (and on Windows a ":") becomes
//! "_", so that a name never reaches outside the folder. Throws what create_directories throws.
std::string validate_export_path(std::string_view path, std::string_view default_name,
                                 const ExportPathSystem& system);
//! validate_export_path on host_path_system(), with compat's check_path_allowed on `path`
//! before anything is made and on the answer: throws util::PathRefused for a NUL or a private
//! file of the service.
std::string validate_export_path(std::string_view path, std::string_view default_name);

}  // namespace vexa::catalogue
