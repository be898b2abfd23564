#pragma once
// The file set of a file connection (FilesOptions): which files of the local file system the
// connection reads, under which table name each one is offered, and the relative path by which
// the rest of the system names a file (navigation items, per-file settings, the file list).
//
// FilesOptions is the one reader of a connection's file-set options (root_path, path_pattern and
// the switches beside them): the file engines, the connection store and the order of a batch's
// tasks read them through it, and the option names are its own. A FilesOptions is a snapshot of
// the options taken at construction; it lists the file system anew on every call and caches
// nothing. It belongs to its engine object (or its caller) and is used by one thread only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/known_error.hpp"
#include "util/ordered_map.hpp"

namespace vexa::core {

class Connection;

//! Table name -> path, in the order the names were first added.
using FilePaths = util::OrderedMap<std::string>;

class FilesOptions {
  public:
    //! The names of the options of a file set.
    static constexpr std::string_view k_root_path = "root_path";
    static constexpr std::string_view k_path_pattern = "path_pattern";
    static constexpr std::string_view k_include_subdirectories = "include_subdirectories";

    //! Reads root_path, path_pattern, include_subdirectories, load_to_memory and cache from the
    //! engine's working options (none / none / false / false / false when missing), and the
    //! engine class's extensions.
    explicit FilesOptions(const Connection& connection);
    //! The same from a connection's options as stored (custom_options), with `extensions`.
    explicit FilesOptions(const util::JsonObject& options,
                          std::vector<std::string> extensions = {});

    [[nodiscard]] const std::optional<std::string>& root_path() const { return root_path_; }
    [[nodiscard]] const std::optional<std::string>& path_pattern() const { return path_pattern_; }
    [[nodiscard]] bool include_subdirectories() const { return include_subdirectories_; }
    [[nodiscard]] bool load_to_memory() const { return load_to_memory_; }
    [[nodiscard]] bool cache() const { return cache_; }
    [[nodiscard]] const std::vector<std::string>& extensions() const { return extensions_; }

    //! Files whose name contains `pattern` (plain, case-sensitive) are left out of the set. An
    //! engine sets it right after its construction (workbooks: "~$").
    void set_exclusion_pattern(std::string pattern) { exclusion_pattern_ = std::move(pattern); }
    [[nodiscard]] const std::optional<std::string>& exclusion_pattern() const {
        return exclusion_pattern_;
    }

    //! The set: table name -> full path. A single-file root gives that file alone; a folder
    //! root gives the matches of "*.<ext>" for each extension in order under the pattern
    //! "*.*", else the matches of the user's pattern, "**/" put first with subfolders. The
    //! table name is the file name without any ".<ext>" of its own extension, with ".", "-" and
    //! " " turned into "_"; a later file of the same table name replaces the path in place.
    //! No root path, no pattern, a missing folder or no matches: an empty set. Never throws for
    //! the file system; throws what glob_files throws for a search that lists too many entries
    //! or is cancelled. The service's private files (compat's PrivatePaths) are never in the
    //! set; a root path that is one of them, or lies in one of their folders, is refused with
    //! util::PathRefused (compat's check_path_allowed), as is one holding a NUL.
    [[nodiscard]] FilePaths get_file_paths() const;
    //! get_file_paths() with each path in relative form.
    [[nodiscard]] FilePaths get_file_paths_relative() const;
    //! The path below the root folder; the file name alone for the root itself.
    [[nodiscard]] std::string convert_path_to_relative(std::string_view path) const;
    //! The full path of a relative path: the root itself for its own file name.
    [[nodiscard]] std::string convert_path_to_full(std::string_view relative_path) const;

  private:
    std::optional<std::string> root_path_;
    std::optional<std::string> path_pattern_;
    bool include_subdirectories_ = false;
    bool load_to_memory_ = false;
    bool cache_ = false;
    std::vector<std::string> extensions_;
    std::optional<std::string> exclusion_pattern_;
};

//! How many folder entries one search lists at most before it gives up.
inline constexpr std::size_t k_max_search_entries = 200'000;

//! The matches of the shell pattern `pattern` below `root` (relative paths, or absolute ones
//! for an absolute pattern), in folder-listing order, subfolders depth-first: "*", "?",
//! "[seq]" and "[!seq]" within one component; a component "**" spans any number of folder
//! levels when `recursive`, else acts as "*"; names starting with "." only match a component
//! that starts with "." and are never descended into. A "**" looks into each folder once,
//! however many links lead there (a link to a folder it has seen is matched as a name only).
//! Unreadable folders give nothing. Throws util::KnownError once more than `max_entries`
//! entries have been listed, and util::Cancelled when the calling thread's work is cancelled
//! (util/cancel.hpp).
[[nodiscard]] std::vector<std::string> glob_files(const std::string& root, std::string_view pattern,
                                                  bool recursive,
                                                  std::size_t max_entries = k_max_search_entries);

//! The table name of a file name (see FilesOptions::get_file_paths).
[[nodiscard]] std::string table_name_of(std::string_view file_name);

}  // namespace vexa::core
