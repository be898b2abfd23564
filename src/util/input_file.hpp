#pragma once
// Reading a whole file at once, for the files the service reads back whole (its log, the
// interchange files). Stateless and thread-safe.

#include <string>

namespace vexa::util {

//! The whole content of the file at `path`, as bytes. Throws the system's error as Python names
//! it (FileNotFoundError, PermissionError, IsADirectoryError...; see util::throw_os_error).
[[nodiscard]] std::string read_file(const std::string& path);

}  // namespace vexa::util
