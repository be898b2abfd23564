#pragma once
// The DuckDB database file engine ("duckdb"): an existing DuckDB database file on this machine,
// opened read-only through the process's instance cache (duck/database.hpp), so that nothing the
// service runs on it can change it, and without file access, so that its SQL reads no other file
// (a view over a file outside the database does not read either). Queries answer the record-batch
// flavour (data/duck_stream); the catalogue lists what DuckDB does not keep for itself, in the
// schema `db_schema` ("main" unless the connection says otherwise; every schema when it is none or
// empty). Row limits, the check and the listings are the base's. It takes no credential and fills
// no pick-list.
//
// An engine object serves one request on one thread. Several objects, on any threads, may hold
// one file open at once: they share its read-only DuckDB instance, each with its own connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "duck/connection.hpp"
#include "sqlengines/database_file.hpp"
#include "sqlengines/duck_source.hpp"

namespace vexa::sqlengines {

class EngineConnectionDuckDB : public DatabaseFileConnection, public DuckSource {
  public:
    using DatabaseFileConnection::DatabaseFileConnection;

    //! Opens a new read-only connection to the file, replacing the one held before. Throws
    //! util::ValueError "No database file given" without a path, util::PathRefused for a
    //! private file of the service (check_file_options), and duck::Error with DuckDB's
    //! message (no such file, not a DuckDB file, held by a writing process, or open in this
    //! process with other settings).
    void open() override;
    //! Drops the connection; a stream still being read keeps it until it is done.
    void close() override;

    //! Opens and runs `query` as it is (the limit is written into the text beforehand by
    //! execute_query), answering its rows in batches of batch_size. Logged as the call
    //! EngineConnectionDuckDB.exec. Throws what open() throws and duck::Error when DuckDB
    //! refuses the statement (a write to the read-only file, a missing table, a syntax error).
    [[nodiscard]] std::unique_ptr<data::BatchStream> exec(
        std::string_view query,
        std::optional<std::int64_t> limit = core::default_query_max_rows()) override;

    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    //! column_name, data_type, key and is_primarykey (key = 'PRI') of DESCRIBE TABLE.
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;

  private:
    //! The schema condition of the listings, or "" when no schema is set.
    [[nodiscard]] std::string schema_condition() const;

    std::optional<duck::Connection> duck_;
};

//! The engine's class: "EngineConnectionDuckDB", registry name "duckdb", kind local, dialect
//! duckdb, options `database` (file_path) and `db_schema` (str, default "main").
[[nodiscard]] core::EngineClass duckdb_engine_class();

//! Enters duckdb_engine_class() in the engine registry.
void register_duckdb();

}  // namespace vexa::sqlengines
