#pragma once
// The request dependencies: what turns the key (or name) in a request's query string into the
// stored item a handler works with (a row id, a stored row or record, or a new engine object for
// a connection), and the two checks of file paths that routes read or write. Every dependency of
// the routers is declared here. A route lists one among its parameters and its handler reads the
// result through it (args[connection_key_dep()]); the dependency runs before the handler and
// refuses the request with 404 when nothing matches, after the info line "<Item> not found for
// <key>". The same lookups are plain functions for keys taken from a body or a stored record;
// called so, they refuse in the same way.
//
// Nothing here keeps state: each lookup opens its own state-database connection, each engine
// object is new. Everything may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/params.hpp"
#include "models/saved_query.hpp"
#include "state_database.hpp"
#include "util/known_error.hpp"

namespace vexa::core {
class Connection;
}

namespace vexa::api::dependencies {

// ---- the lookups as plain functions ----

//! The row id of the stored connection `key`. Throws util::KnownError 404 "Connection not
//! found" with info {"key": key} (after the info line "Connection not found for <key>").
[[nodiscard]] std::int64_t get_connection_id(const std::string& key);
//! A new, unopened engine object of the stored connection `key`. Refuses as
//! get_connection_id; throws what loading throws (util::NoEngineError for an engine that is
//! not registered, an engine's construction errors).
[[nodiscard]] std::shared_ptr<core::Connection> get_connection_obj(const std::string& key);
//! The row id of the settings set `key`. Throws util::HttpError 404 "Settings not found".
[[nodiscard]] std::int64_t get_settings_id(const std::string& key);
//! The row id of the credential item `key`. Throws util::HttpError 404 "Auth data not found".
[[nodiscard]] std::int64_t get_auth_id(const std::string& key);
//! The row id of the saved query `key`. Throws util::HttpError 404 "Query not found", also for
//! a none key (one a body left out).
[[nodiscard]] std::int64_t get_query_id(const std::optional<std::string>& key);
//! The saved query `key`. Refuses as get_query_id; throws util::ValidationError for a row that
//! is no Query (a null name, text, key or connection).
[[nodiscard]] models::Query get_query_obj(const std::string& key);
//! The row id of the user variable `name`. Throws util::HttpError 404 "Variable not found".
[[nodiscard]] std::int64_t get_var_id(const std::string& name);
//! The row id of the data model `key`. Throws util::HttpError 404 "DataModel not found".
[[nodiscard]] std::int64_t get_model_id(const std::string& key);
//! The row id of the measure `key`. Throws util::HttpError 404 "Measure not found".
[[nodiscard]] std::int64_t get_measure_id(const std::string& key);
//! The row id of the saved MDX query `key`. Throws util::HttpError 404 "Query not found".
[[nodiscard]] std::int64_t get_md_query_id(const std::string& key);
//! The row id of the batch `key`. Throws util::HttpError 404 "Batch not found", also for a none
//! key (logged as "Item not found for <key>").
[[nodiscard]] std::int64_t get_batch_id(const std::optional<std::string>& key);
//! The row id of the task `key`. Throws util::HttpError 404 "task not found".
[[nodiscard]] std::int64_t get_task_id(const std::string& key);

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

//! `connection_key` -> the connection_id.
[[nodiscard]] const http::Param<std::int64_t>& connection_key_dep();
//! `connection_key` -> a new engine object of the connection.
[[nodiscard]] const http::Param<std::shared_ptr<core::Connection>>& connection_obj_dep();
//! `setting_key` -> the setting_id.
[[nodiscard]] const http::Param<std::int64_t>& settings_key_dep();
//! `auth_key` -> the auth_id.
[[nodiscard]] const http::Param<std::int64_t>& auth_key_dep();
//! `query_key` -> the query_id.
[[nodiscard]] const http::Param<std::int64_t>& query_key_dep();
//! `query_key` -> the stored query.
[[nodiscard]] const http::Param<models::Query>& query_obj_dep();
//! `name` -> the var_id of the user variable.
[[nodiscard]] const http::Param<std::int64_t>& var_name_dep();
//! `model_key` -> the model_id.
[[nodiscard]] const http::Param<std::int64_t>& model_key_dep();
//! `measure_key` -> the measure_id.
[[nodiscard]] const http::Param<std::int64_t>& measure_key_dep();
//! `md_query_key` -> the md_query_id.
[[nodiscard]] const http::Param<std::int64_t>& md_query_key_dep();
//! `batch_key` -> the batch_id.
[[nodiscard]] const http::Param<std::int64_t>& batch_key_dep();
//! `task_key` -> the task_id.
[[nodiscard]] const http::Param<std::int64_t>& task_key_dep();
//! `file_path` -> the path, its folder made (out_path_prepare).
[[nodiscard]] const http::Param<std::string>& path_out();
//! `file_path` -> the path, something existing there (in_path_check).
[[nodiscard]] const http::Param<std::string>& path_in();

}  // namespace vexa::api::dependencies
