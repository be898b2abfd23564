#include "duck/database.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "duck/detail.hpp"
#include "duck/error.hpp"

namespace vexa::duck {

namespace {

constexpr std::string_view k_memory_prefix = ":memory:";

bool is_memory_path(std::string_view path) {
    return path.empty() || path.starts_with(k_memory_prefix);
}

// DuckDB keys its cache by the path text, so "db.duckdb", "./db.duckdb" and a symbolic link to
// it would each start their own instance on one file: two writers that do not see each other,
// and a read-only open beside a read-write one. One spelling per file prevents that.
std::string cache_key(std::string_view path) {
    if (is_memory_path(path)) return std::string(path);
    std::string text(path);
    if (text == "~" || text.starts_with("~/")) {
        // DuckDB expands a leading "~" itself; it has to happen before the path is made absolute.
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            text = std::string(home) + text.substr(1);
        }
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(text, ec);
    if (ec) return text;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : canonical).string();
}

}  // namespace

Database::Database(std::shared_ptr<InstanceCache> cache, std::string path, Handle handle)
    : cache_(std::move(cache)), path_(std::move(path)), handle_(std::move(handle)) {}

bool Database::in_memory() const { return is_memory_path(path_); }

InstanceCache::InstanceCache() : handle_(duckdb_create_instance_cache()) {}

std::shared_ptr<InstanceCache> InstanceCache::global() {
    static const std::shared_ptr<InstanceCache> cache(new InstanceCache());
    return cache;
}

std::shared_ptr<Database> InstanceCache::open(std::string_view path, const Config& config) {
    const std::string key = cache_key(detail::c_text(path, "DuckDB database path"));
    // Connections closed a moment ago may still hold a named in-memory database: it must not be
    // joined through them, as it would not have been had they closed at once.
    if (key.size() > k_memory_prefix.size() && key.starts_with(k_memory_prefix)) {
        detail::close_waiting(key);
    }
    Database::Handle handle;
    char* error = nullptr;
    duckdb_state state;
    {
        std::scoped_lock lock(mutex_);
        state = duckdb_get_or_create_from_cache(handle_.get(), key.c_str(), handle.out(),
                                                config.handle(), &error);
    }
    if (state == DuckDBError) {
        std::string message = detail::take_string(error);
        if (message.empty()) message = "DuckDB could not open the database " + key;
        throw Error(message);
    }
    return std::shared_ptr<Database>(new Database(shared_from_this(), key, std::move(handle)));
}

std::shared_ptr<Database> open_database(std::string_view path, const Config& config) {
    return InstanceCache::global()->open(path, config);
}

}  // namespace vexa::duck
