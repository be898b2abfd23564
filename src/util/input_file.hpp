#pragma once
// Reading a whole file at once, for the files the service reads back whole (its log, the
// interchange files). Only a regular file of bounded size is read, so that a path naming a
// device (/dev/zero), a pipe or a huge file can neither hold a request nor fill the memory.
// Stateless and thread-safe.

#include <cstddef>
#include <string>

namespace vexa::util {

//! The limit of an interchange file read back whole.
inline constexpr std::size_t k_interchange_file_limit = std::size_t{64} << 20;

//! The whole content of the regular file at `path`, as bytes. Throws the system's error as
//! Python names it (FileNotFoundError, PermissionError, IsADirectoryError...; see
//! util::throw_os_error), and util::HttpError 400 when `path` names something other than a
//! regular file or a file of more than `max_bytes` bytes (also one that grows past it while it
//! is read). Opening never waits for a writer (a pipe is refused, not waited on).
[[nodiscard]] std::string read_file(const std::string& path, std::size_t max_bytes);

//! The limit of a workbook whose sheets are listed.
inline constexpr std::size_t k_workbook_file_limit = std::size_t{1} << 30;

//! Checks `path` as read_file does, without reading it: throws what read_file throws for a
//! path that is no regular file of at most `max_bytes` bytes. For files that a library opens
//! by name afterwards, which would wait on a pipe or read a device without end.
void check_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace vexa::util
