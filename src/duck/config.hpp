#pragma once
// Start-up settings of a DuckDB database (RAII over duckdb_config). Every Config starts with
// autoinstall_known_extensions and autoload_known_extensions off, since the service has no
// network and must never fetch or load extension code on its own; callers add their settings
// (access_mode, threads, memory_limit...). A Config is move-only, built and used by one thread; the
// database copies it when it opens, so one Config can open several databases.

#include <duckdb.h>

#include <string_view>

#include "util/c_handle.hpp"

namespace vexa::duck {

class Config {
  public:
    //! A configuration holding only the two extension settings above. Throws Error when DuckDB
    //! cannot allocate it.
    Config();

    //! Sets the start-up option `name` to `value` (DuckDB's text form, e.g. "threads" = "2").
    //! Throws Error when DuckDB rejects the value, and when the call would turn automatic
    //! extension installing or loading back on. DuckDB accepts unknown names here and refuses
    //! them when the database opens. Returns *this.
    Config& set(std::string_view name, std::string_view value);

    //! Lets SQL run on the database open no file but the database's own (and its write-ahead
    //! log and spill files): no table function, COPY, ATTACH or extension reaches the file
    //! system (enable_external_access=false). It cannot be turned back on. Returns *this.
    Config& without_file_access();
    //! Opens the database read-only (access_mode=READ_ONLY). Returns *this.
    Config& read_only();

    //! The handle, owned by this object.
    duckdb_config handle() const { return handle_.get(); }

  private:
    util::CHandle<duckdb_config, duckdb_destroy_config> handle_;
};

}  // namespace vexa::duck
