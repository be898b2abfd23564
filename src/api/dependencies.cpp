#include "api/dependencies.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "compat.hpp"
#include "core/auth_base.hpp"
#include "core/connection.hpp"
#include "core/connection_settings.hpp"
#include "core/connection_store.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "models/export.hpp"
#include "util/error.hpp"

namespace vexa::api::dependencies {

namespace {

[[noreturn]] void connection_not_found(const std::string& key) {
    info_log("Connection not found for " + key);
    throw models::KnownError("Connection not found", {{"key", key}}, 404);
}

// The refusal of a lookup whose miss the web layer answers itself.
template <class T>
T found_or_404(std::optional<T> found, const char* log_prefix, const char* detail,
               const std::string& key) {
    if (found) return *found;
    info_log(log_prefix + key);
    throw util::HttpError(404, detail);
}

// A dependency that reads the text query parameter `param` and hands it to `lookup`.
template <class F>
std::shared_ptr<const http::Dependency> key_dependency(std::string name, std::string param,
                                                       F lookup) {
    return http::dependency(
        std::move(name), {http::query<std::string>(param)},
        [param, lookup](http::Args& args) { return lookup(args.get<std::string>(param)); });
}

}  // namespace

std::int64_t get_connection_id(const std::string& key) {
    const std::optional<std::int64_t> id = core::connection_store::get_id(key);
    if (!id) connection_not_found(key);
    return *id;
}

std::shared_ptr<core::Connection> get_connection_obj(const std::string& key) {
    std::shared_ptr<core::Connection> obj = core::connection_store::load_instance({.key = key});
    if (!obj) connection_not_found(key);
    return obj;
}

std::int64_t get_settings_id(const std::string& key) {
    return found_or_404(core::connection_settings::get_id(key), "Settings not found for ",
                        "Settings not found", key);
}

std::int64_t get_auth_id(const std::string& key) {
    return found_or_404(core::auth_base::get_id(key), "Auth data not found for ",
                        "Auth data not found", key);
}

std::string out_path_prepare(const std::string& file_path) {
    check_path_allowed(file_path);
    const models::ExportPathSystem system = models::host_path_system();
    const models::SplitPath parts = models::split_path(file_path, system.windows);
    if (!parts.folder.empty()) {
        debug_log("creating " + parts.folder);
        system.create_directories(parts.folder);
    }
    return file_path;
}

std::string in_path_check(const std::string& file_path) {
    check_path_allowed(file_path);
    std::error_code ec;
    if (!file_path.empty() && std::filesystem::exists(file_path, ec)) return file_path;
    throw util::HttpError(404, "File not found");
}

const std::shared_ptr<const http::Dependency>& connection_key_dep() {
    static const auto dep =
        key_dependency("get_connection_id", "connection_key", get_connection_id);
    return dep;
}

const std::shared_ptr<const http::Dependency>& connection_obj_dep() {
    static const auto dep =
        key_dependency("get_connection_obj", "connection_key", get_connection_obj);
    return dep;
}

const std::shared_ptr<const http::Dependency>& settings_key_dep() {
    static const auto dep = key_dependency("get_settings_id", "setting_key", get_settings_id);
    return dep;
}

const std::shared_ptr<const http::Dependency>& auth_key_dep() {
    static const auto dep = key_dependency("get_auth_id", "auth_key", get_auth_id);
    return dep;
}

const std::shared_ptr<const http::Dependency>& path_out() {
    static const auto dep = key_dependency("out_path_prepare", "file_path", out_path_prepare);
    return dep;
}

const std::shared_ptr<const http::Dependency>& path_in() {
    static const auto dep = key_dependency("in_path_check", "file_path", in_path_check);
    return dep;
}

}  // namespace vexa::api::dependencies
