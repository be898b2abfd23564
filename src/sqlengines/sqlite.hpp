#pragma once
// The SQLite engine ("sqlite"): a SQLite database file on this machine, used like a database
// server. The engine adds to the Connection base only the file and schema options, opening the
// file through its driver, and SQLite's catalogue SQL; queries, row limits, the check and the
// listings are the base's. It takes no credential and fills no pick-list.
//
// The driver (open_sqlite) is the one SQLite client of the engines: a DatabaseConnection whose
// cursors stream a statement's rows into frames as the duplicate-safe reader asks for them, with
// the errors of the state database's sqlite family (OperationalError "no such table: t", ...).
//
// An engine object serves one request on one thread; it holds at most one open file, and
// nothing is shared between engine objects but the file, which SQLite's locking protects.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "database_reader.hpp"
#include "sqlengines/database_file.hpp"

namespace vexa::sqlengines {

//! The driver connection of the SQLite file at `path`, opened for reading and writing with a
//! busy wait of 5 seconds. The path is always a file name, never a URI. Its cursors keep the
//! file open while they read, also after the connection is dropped, and run reads only: a
//! statement that SQLite compiles into a write fails with OperationalError "attempt to write a
//! readonly database", and ATTACH, DETACH, extension loading and pragmas that change anything
//! are not authorised. Throws sqlite::OperationalError when SQLite cannot open it, and when no
//! file is there ("unable to open database file: <path> does not exist"), creating none: a
//! connect failure, which the listings answer 400 and the check as its error.
[[nodiscard]] std::shared_ptr<database_reader::DatabaseConnection> open_sqlite(
    const std::string& path);

class EngineConnectionSQLite : public DatabaseFileConnection {
  public:
    using DatabaseFileConnection::DatabaseFileConnection;

    //! Opens the file (open_sqlite), replacing a handle held before. Throws util::TypeError
    //! "expected str, bytes or os.PathLike object, not NoneType" without a path,
    //! util::PathRefused for a private file of the service (check_file_options), and what
    //! open_sqlite throws.
    void open() override;
    //! Lets go of the file; cursors still reading keep it until they are done.
    void close() override;

    [[nodiscard]] std::string tables_query(bool is_admin) const override;
    [[nodiscard]] std::string views_query(bool is_admin) const override;
    //! The table's columns (name, declared type, place in the primary key) from SQLite's
    //! table_info pragma, in the schema `db_schema` when one is set.
    [[nodiscard]] std::string fields_query(bool is_admin, std::string_view table_name,
                                           std::string_view table_type) const override;
};

//! The engine's class: "EngineConnectionSQLite", registry name "sqlite", kind local, dialect
//! sqlite, options `database` (file_path) and `db_schema` (str).
[[nodiscard]] core::EngineClass sqlite_engine_class();

//! Enters sqlite_engine_class() in the engine registry.
void register_sqlite();

}  // namespace vexa::sqlengines
