#pragma once
// The request dependencies: what turns the key in a request's query string into the stored item
// a handler works with (a row id, or a new engine object for a connection), and the two checks
// of file paths that routes read or write. A route declares one with http::depends(name, dep);
// the dependency runs before the handler and refuses the request with 404 when nothing matches.
// The same lookups are plain functions for keys taken from a body or a stored record; called
// so, they refuse in the same way.
//
// Lookups of saved queries, user variables, MDX queries, models, measures, batches and tasks
// join this module with the stores that own those tables.
//
// Nothing here keeps state: each lookup opens its own state-database connection, each engine
// object is new. Everything may run on any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "http/params.hpp"

namespace vexa::core {
class Connection;
}

namespace vexa::api::dependencies {

// ---- the lookups as plain functions ----

//! The row id of the stored connection `key`. Throws models::KnownError 404 "Connection not
//! found" with info {"key": key} (after the info line "Connection not found for <key>").
[[nodiscard]] std::int64_t get_connection_id(const std::string& key);
//! A new, unopened engine object of the stored connection `key`. Refuses as
//! get_connection_id; throws what loading throws (models::NoEngineError for an engine that is
//! not registered, an engine's construction errors).
[[nodiscard]] std::shared_ptr<core::Connection> get_connection_obj(const std::string& key);
//! The row id of the settings set `key`. Throws util::HttpError 404 "Settings not found".
[[nodiscard]] std::int64_t get_settings_id(const std::string& key);
//! The row id of the credential item `key`. Throws util::HttpError 404 "Auth data not found".
[[nodiscard]] std::int64_t get_auth_id(const std::string& key);

//! Creates the folder of the file `file_path` (with its missing parents; logged at debug level
//! as "creating <folder>") when the path has one, and answers the path unchanged. Throws
//! util::PathRefused (compat's check_path_allowed: a NUL, a private file of the service) before
//! anything is made, and the file system's error when the folder cannot be made.
[[nodiscard]] std::string out_path_prepare(const std::string& file_path);
//! Answers `file_path` unchanged when something (a file, a folder) exists there. Throws
//! util::PathRefused as out_path_prepare does, and util::HttpError 404 "File not found" when
//! nothing is there.
[[nodiscard]] std::string in_path_check(const std::string& file_path);

// ---- the dependencies, each reading its required text query parameter ----

//! `connection_key` -> std::int64_t connection_id.
[[nodiscard]] const std::shared_ptr<const http::Dependency>& connection_key_dep();
//! `connection_key` -> std::shared_ptr<core::Connection>.
[[nodiscard]] const std::shared_ptr<const http::Dependency>& connection_obj_dep();
//! `setting_key` -> std::int64_t setting_id.
[[nodiscard]] const std::shared_ptr<const http::Dependency>& settings_key_dep();
//! `auth_key` -> std::int64_t auth_id.
[[nodiscard]] const std::shared_ptr<const http::Dependency>& auth_key_dep();
//! `file_path` -> std::string, its folder made (out_path_prepare).
[[nodiscard]] const std::shared_ptr<const http::Dependency>& path_out();
//! `file_path` -> std::string, something existing there (in_path_check).
[[nodiscard]] const std::shared_ptr<const http::Dependency>& path_in();

}  // namespace vexa::api::dependencies
