#pragma once
// A test's own installation for the file engines: the connection framework's (connection_env)
// with a folder of data files, helpers that write Parquet and JSON files through DuckDB, build
// engine objects of a file engine class with given options, and read a query's rows back.

#include <filesystem>
#include <memory>
#include <string>

#include "core/connection.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "support/connection_env.hpp"

namespace vexa::test {

class FileEngineTest : public ConnectionTest {
  protected:
    //! The folder the test's data files go in (created on first use).
    std::filesystem::path data_files() const;
    //! Writes the rows of the DuckDB `select` to a Parquet file at `path` (replacing it).
    static void write_parquet(const std::filesystem::path& path, const std::string& select);
    //! An engine object of `engine` with the option map `options`.
    static std::shared_ptr<sqlengines::EngineConnectionDuckDBFile> file_engine(
        const core::EngineClass& engine, const nlohmann::ordered_json& options);
    //! The rows of `query` run through the engine's query road, each value as JSON
    //! (1, "a", null), joined by "," within a row and "|" between rows. Fails the test when
    //! the run fails.
    static std::string rows_of(core::Connection& engine, const std::string& query);
};

}  // namespace vexa::test
