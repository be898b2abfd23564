/*
 * Counts each open or close before passing it to the SQLite engine, so an attempt that throws
 * there still counts.
 */
#include "support/sqlite_engine.hpp"

namespace vexa::test {

void SqliteTestEngine::open() {
    ++opens;
    EngineConnectionSQLite::open();
}

void SqliteTestEngine::close() {
    ++closes;
    EngineConnectionSQLite::close();
}

core::EngineClass sqlite_test_engine_class() {
    core::EngineClass engine =
        sqlengines::sqlite_engine_class().derive("EngineConnectionSQLiteTest");
    engine.name = "sqlite_test";
    engine.factory = core::engine_factory<SqliteTestEngine>();
    return engine;
}

}  // namespace vexa::test
