#pragma once
// The SQLite engine (sqlengines/sqlite) as the tests of the connection framework use it: an
// engine class of its own ("sqlite_test") whose objects count their opens and closes, and the
// error with which test engines built on it refuse to open.

#include <cstddef>
#include <memory>
#include <string>

#include "core/connection.hpp"
#include "sqlengines/sqlite.hpp"
#include "util/error.hpp"

namespace vexa::test {

//! A refusal of a test engine (a login that fails, say).
class SqliteError : public util::Error {
  public:
    using Error::Error;
};

class SqliteTestEngine : public sqlengines::EngineConnectionSQLite {
  public:
    using EngineConnectionSQLite::EngineConnectionSQLite;

    //! Counts, then opens the file named by the option `database` (created when missing).
    void open() override;
    //! Counts, then lets go of the file.
    void close() override;

    std::size_t opens = 0;
    std::size_t closes = 0;
};

//! The SQLite engine's class as "EngineConnectionSQLiteTest", registry name "sqlite_test".
core::EngineClass sqlite_test_engine_class();

}  // namespace vexa::test
