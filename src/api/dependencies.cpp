/*
 * Resolves the keys of requests against the catalogue stores and turns a miss into a 404. The
 * get_* functions ask a store and pass the result on to found_or_404 or, for connections, to
 * connection_not_found. The functions at the end wrap these same lookups and the two path checks
 * through keyed, which builds one http dependency per function, so changing a lookup changes the
 * routes that list it as well as its direct callers.
 */
#include "api/dependencies.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "catalogue/auth_base.hpp"
#include "catalogue/connection_settings.hpp"
#include "catalogue/connection_store.hpp"
#include "catalogue/data_model_store.hpp"
#include "catalogue/export.hpp"
#include "catalogue/md_query.hpp"
#include "catalogue/measure_store.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/tasks.hpp"
#include "catalogue/user_var_store.hpp"
#include "compat.hpp"
#include "core/connection.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::api::dependencies {

namespace {

// Connections are refused with KnownError, which carries the key in its info, while found_or_404
// throws HttpError with only a detail text. Being [[noreturn]], it lets callers use their result
// right after the check.
[[noreturn]] void connection_not_found(const std::string& key) {
    info_log("Connection not found for " + key);
    throw util::KnownError("Connection not found", {{"key", key}}, 404);
}

// The refusal of a lookup whose miss the web layer answers itself.
template <class T>
T found_or_404(std::optional<T> found, const char* log_prefix, const char* detail,
               const std::optional<std::string>& key) {
    // The optional is this function's own, so its value can be moved out, which spares
    // get_query_obj a copy of the whole record.
    if (found) return std::move(*found);
    // A none key is logged as the word None; the error itself gets only the detail, without the
    // key.
    info_log(log_prefix + key.value_or("None"));
    throw util::HttpError(404, detail);
}

// The one dependency that reads the text query parameter `param` and hands it to `Lookup`;
// made on first use and kept.
template <auto Lookup>
const auto& keyed(const char* name, const char* param) {
    // The static belongs to the template instantiation, so there is one per Lookup: the first
    // call's name and param are kept, and a second accessor over the same function would get the
    // first one's dependency back. Initialisation of such a local is thread-safe in C++, so first
    // calls from several threads build it once.
    static const auto dep = [&] {
        const auto key = http::query<std::string>(param);
        // The inner lambda copies key because that local ends as soon as dep is built; the outer
        // one may capture by reference since it runs on the spot.
        return http::dependency(name, {key}, [key](http::Args& args) { return Lookup(args[key]); });
    }();
    return dep;
}

}  // namespace

std::int64_t get_connection_id(const std::string& key) {
    const std::optional<std::int64_t> id = catalogue::connection_store::get_id(key);
    if (!id) connection_not_found(key);
    return *id;
}

std::shared_ptr<core::Connection> get_connection_obj(const std::string& key) {
    std::shared_ptr<core::Connection> obj =
        catalogue::connection_store::load_instance({.key = key});
    // A miss is a null pointer here, not an empty optional, hence the separate test.
    if (!obj) connection_not_found(key);
    return obj;
}

std::int64_t get_settings_id(const std::string& key) {
    return found_or_404(catalogue::connection_settings::get_id(key), "Settings not found for ",
                        "Settings not found", key);
}

std::int64_t get_auth_id(const std::string& key) {
    return found_or_404(catalogue::auth_base::get_id(key), "Auth data not found for ",
                        "Auth data not found", key);
}

std::int64_t get_query_id(const std::optional<std::string>& key) {
    return found_or_404(catalogue::query_store::get_query_id({.key = key}), "Query not found for ",
                        "Query not found", key);
}

models::Query get_query_obj(const std::string& key) {
    return found_or_404(catalogue::query_store::get_query({.key = key}), "Query not found for ",
                        "Query not found", key);
}

std::int64_t get_var_id(const std::string& name) {
    return found_or_404(catalogue::user_var_store::get_var_id(name), "Variable not found for ",
                        "Variable not found", name);
}

std::int64_t get_model_id(const std::string& key) {
    return found_or_404(catalogue::data_model_store::get_id(std::nullopt, key),
                        "Item not found for ", "DataModel not found", key);
}

std::int64_t get_measure_id(const std::string& key) {
    return found_or_404(catalogue::measure_store::get_item_id({.key = key}), "Item not found for ",
                        "Measure not found", key);
}

std::int64_t get_md_query_id(const std::string& key) {
    return found_or_404(catalogue::md_query::get_id(key), "Query not found for ", "Query not found",
                        key);
}

std::int64_t get_batch_id(const std::optional<std::string>& key) {
    // A none key skips the store and falls into the same refusal, logged as "Item not found for
    // None".
    return found_or_404(key ? catalogue::tasks::get_batch_id(*key) : std::nullopt,
                        "Item not found for ", "Batch not found", key);
}

std::int64_t get_task_id(const std::string& key) {
    return found_or_404(catalogue::tasks::get_task_id(key), "Item not found for ", "task not found",
                        key);
}

std::string out_path_prepare(const std::string& file_path) {
    check_path_allowed(file_path);
    const catalogue::ExportPathSystem system = catalogue::host_path_system();
    // The split follows the host's own path rules. A bare file name such as report.csv has no
    // folder, so nothing is created for it.
    const catalogue::SplitPath parts = catalogue::split_path(file_path, system.windows);
    if (!parts.folder.empty()) {
        debug_log("creating " + parts.folder);
        system.create_directories(parts.folder);
    }
    return file_path;
}

std::string in_path_check(const std::string& file_path) {
    check_path_allowed(file_path);
    std::error_code ec;
    // With an error_code, exists returns false instead of throwing when the path cannot be
    // examined, so that case also ends in the 404. An empty path is refused without asking the
    // file system.
    if (!file_path.empty() && std::filesystem::exists(file_path, ec)) return file_path;
    throw util::HttpError(404, "File not found");
}

const http::Param<std::int64_t>& connection_key_dep() {
    return keyed<get_connection_id>("get_connection_id", "connection_key");
}

const http::Param<std::shared_ptr<core::Connection>>& connection_obj_dep() {
    return keyed<get_connection_obj>("get_connection_obj", "connection_key");
}

const http::Param<std::int64_t>& settings_key_dep() {
    return keyed<get_settings_id>("get_settings_id", "setting_key");
}

const http::Param<std::int64_t>& auth_key_dep() {
    return keyed<get_auth_id>("get_auth_id", "auth_key");
}

const http::Param<std::int64_t>& query_key_dep() {
    return keyed<get_query_id>("query_key_dep", "query_key");
}

const http::Param<models::Query>& query_obj_dep() {
    return keyed<get_query_obj>("query_obj_dep", "query_key");
}

const http::Param<std::int64_t>& var_name_dep() {
    return keyed<get_var_id>("var_name_dep", "name");
}

const http::Param<std::int64_t>& model_key_dep() {
    return keyed<get_model_id>("model_key_dep", "model_key");
}

const http::Param<std::int64_t>& measure_key_dep() {
    return keyed<get_measure_id>("measure_key_dep", "measure_key");
}

const http::Param<std::int64_t>& md_query_key_dep() {
    return keyed<get_md_query_id>("md_query_key_dep", "md_query_key");
}

const http::Param<std::int64_t>& batch_key_dep() {
    return keyed<get_batch_id>("batch_key_dep", "batch_key");
}

const http::Param<std::int64_t>& task_key_dep() {
    return keyed<get_task_id>("task_key_dep", "task_key");
}

// The folder is made while the dependency runs, so it is there before the handler starts, and
// nothing here removes it if the handler then fails.
const http::Param<std::string>& path_out() {
    return keyed<out_path_prepare>("out_path_prepare", "file_path");
}

const http::Param<std::string>& path_in() {
    return keyed<in_path_check>("in_path_check", "file_path");
}

}  // namespace vexa::api::dependencies
