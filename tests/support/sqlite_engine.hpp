#pragma once
// A small engine over SQLite database files for the tests of the connection framework: a
// driver (DatabaseConnection and Cursor over libsqlite3) that streams rows into batches, and an
// engine class (options `database` and `db_schema`, dialect sqlite, SQLite's catalogue SQL)
// that stands on the base class for everything else. Its objects count their opens and closes.

#include <cstddef>
#include <memory>
#include <string>

#include "core/connection.hpp"
#include "mypolars.hpp"
#include "util/error.hpp"

namespace vexa::test {

//! A failure of SQLite, with SQLite's message.
class SqliteError : public util::Error {
  public:
    using Error::Error;
};

//! The driver connection of one open file; its cursors keep the file open while they read.
std::shared_ptr<mypolars::DatabaseConnection> open_sqlite(const std::string& path);

class SqliteTestEngine : public core::Connection {
  public:
    using Connection::Connection;

    //! Opens the file named by the option `database` (created when missing). Throws SqliteError.
    void open() override;
    //! Lets go of the file; cursors still reading keep it until they are done.
    void close() override;

    std::string tables_query(bool is_admin) const override;
    std::string views_query(bool is_admin) const override;
    std::string fields_query(bool is_admin, std::string_view table_name,
                             std::string_view table_type) const override;

    std::size_t opens = 0;
    std::size_t closes = 0;
};

//! The engine's class: "EngineConnectionSQLiteTest", registry name "sqlite_test", kind local.
core::EngineClass sqlite_test_engine_class();

}  // namespace vexa::test
