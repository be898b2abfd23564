#pragma once
// DuckDB databases, all opened through one process-wide instance cache, so that every open of
// one file (or of one named in-memory database ":memory:NAME") in this process reaches the same
// DuckDB instance. A plain duckdb_open would instead start a second instance on the same file,
// and would create a file literally named ":memory:NAME".
//
// Ownership: a Database is handed out as std::shared_ptr; connections keep it alive. The DuckDB
// instance behind it lives while any Database or connection of it is open; a named in-memory
// database is gone, with its tables, once the last of them closes.
//
// Threads: open_database and InstanceCache may be called from any thread. A Database is shared
// by threads; each thread works through its own Connection (duck/connection.hpp).
//
// One file cannot be open read-only and read-write at once in this process: the second open
// fails with DuckDB's message ("Can't open a connection to same database file with a different
// configuration than existing connections"); the same holds for any other difference of settings.

#include <duckdb.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "duck/config.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

class InstanceCache;

class Database {
  public:
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    //! The path as the cache knows it: an absolute, normalised file path, or the in-memory name
    //! (":memory:NAME", ":memory:" or empty) as given.
    const std::string& path() const { return path_; }
    //! Whether the database lives in memory (its path is empty or starts with ":memory:").
    bool in_memory() const;

    //! The handle, owned by this object; for the wrapper's own files.
    duckdb_database handle() const { return handle_.get(); }

    //! An owned duckdb_database.
    using Handle = util::CHandle<duckdb_database, duckdb_close>;

  private:
    friend class InstanceCache;
    Database(std::shared_ptr<InstanceCache> cache, std::string path, Handle handle);

    // The cache outlives every database it handed out.
    const std::shared_ptr<InstanceCache> cache_;
    const std::string path_;
    Handle handle_;
};

//! The process-wide DuckDB instance cache.
class InstanceCache : public std::enable_shared_from_this<InstanceCache> {
  public:
    //! The one cache of the process, created on first use.
    static std::shared_ptr<InstanceCache> global();

    InstanceCache(const InstanceCache&) = delete;
    InstanceCache& operator=(const InstanceCache&) = delete;

    //! Opens (or joins) the database at `path`: a file path (relative paths are taken from the
    //! working folder, a leading "~" is the home folder), ":memory:NAME" for an in-memory
    //! database shared by name within the process, or ":memory:" / "" for a private in-memory
    //! database. A missing file is created unless `config` is read-only. Throws Error with
    //! DuckDB's message when DuckDB refuses (no such file read-only, not a DuckDB file, locked by
    //! another process, unknown setting, settings that differ from the instance already open).
    std::shared_ptr<Database> open(std::string_view path, const Config& config);

  private:
    InstanceCache();

    std::mutex mutex_;
    // guarded by mutex_ while opening
    const util::CHandle<duckdb_instance_cache, duckdb_destroy_instance_cache> handle_;
};

//! InstanceCache::global()->open(path, config).
std::shared_ptr<Database> open_database(std::string_view path, const Config& config = Config());

}  // namespace vexa::duck
