#pragma once
// Reading an interchange file that a route is asked to import: the whole file as one JSON
// value. The file's faults (too large, not UTF-8, not JSON) are thrown as the request's
// unexpected errors. Stateless; any thread.

#include <nlohmann/json.hpp>
#include <string>

namespace vexa::api {

//! The JSON value of the file at `path`.
[[nodiscard]] nlohmann::ordered_json read_interchange_document(const std::string& path);

}  // namespace vexa::api
