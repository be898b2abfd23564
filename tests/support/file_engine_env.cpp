/*
 * Gives tests a folder for data files, fills it through a throwaway DuckDB database, and flattens
 * an engine's answer into one string that a single comparison can check.
 */
#include "support/file_engine_env.hpp"

#include <gtest/gtest.h>

#include "data/value.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"
#include "util/json_writer.hpp"

namespace vexa::test {

std::filesystem::path FileEngineTest::data_files() const {
    std::filesystem::path folder = temp_ / "files";
    std::filesystem::create_directories(folder);
    return folder;
}

void FileEngineTest::write_parquet(const std::filesystem::path& path, const std::string& select) {
    std::filesystem::create_directories(path.parent_path());
    // The writing database lives in memory and ends with this call, so only the Parquet file
    // remains. The path is quoted as a literal, while `select` goes in verbatim.
    duck::Connection writer(duck::open_database(":memory:"));
    writer.execute("COPY (" + select + ") TO " +
                   sql::string_literal(sql::Dialect::duckdb, path.string()) + " (FORMAT parquet)");
}

std::shared_ptr<sqlengines::EngineConnectionDuckDBFile> FileEngineTest::file_engine(
    const core::EngineClass& engine, const nlohmann::ordered_json& options) {
    return build_engine<sqlengines::EngineConnectionDuckDBFile>(engine, options);
}

std::string FileEngineTest::rows_of(core::Connection& engine, const std::string& query) {
    core::Reporter report = engine.execute_query(query);
    EXPECT_EQ(report.error, "");
    const auto rows = report.plain_data();
    // The expectation above doesn't stop the function, so a run without rows data still needs a
    // return value. An empty result set gives "" instead.
    if (!rows) return "<no result>";
    std::string out;
    for (const auto& row : *rows) {
        if (!out.empty()) out += "|";
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += ",";
            util::JsonWriter cell;
            data::write_json(cell, row[i]);
            out += cell.view();
        }
    }
    return out;
}

}  // namespace vexa::test
