#pragma once
// A test's own installation for saved queries, user variables, data models, measures, saved MDX
// queries and the local engine: the connection framework's installation with the catalogue
// tables, the local analytic context open in memory with its row "vaz", and engines for the
// sources: SQLite files of kind local ("sqlite_test") and of kind sql ("sqlite_sql_test", the kind
// the role model restricts), and DuckDB files ("duckfile_test", whose results are DuckDB streams).
// The role settings are put back to none after each test.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/roles.hpp"
#include "core/reporting.hpp"
#include "data/value.hpp"
#include "support/connection_env.hpp"

namespace vexa::test {

class CatalogueTest : public ConnectionTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    //! A SQLite file `name` in the work folder made by `statements` (run in order).
    std::filesystem::path sqlite_file(const std::string& name,
                                      const std::vector<std::string>& statements) const;
    //! A DuckDB file `name` in the work folder made by `statements`.
    std::filesystem::path duckdb_file(const std::string& name,
                                      const std::vector<std::string>& statements) const;
    //! A stored connection of `engine` on the file `path`; its row id.
    static std::int64_t add_connection(const std::string& engine,
                                       const std::filesystem::path& path);
    //! The row id of the connection "vaz".
    static std::int64_t vaz_connection();
    //! A saved query; `extra` adds columns (the signature fields). Its query_id.
    static std::int64_t add_query(
        const std::string& name, const std::string& text, std::int64_t connection_id,
        const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
    //! A user variable with a fixed value or backed by the saved query `query_id`.
    static void add_var(const std::string& name, bool is_string, const std::string& val,
                        std::optional<std::int64_t> query_id = std::nullopt);
    //! Installs role settings for the test.
    static void use_roles(catalogue::roles::RoleSettings roles);

    //! Every row of a reporter's result as JSON arrays (empty without a stream).
    static std::vector<nlohmann::ordered_json> rows_of(core::Reporter& report);
    //! A boxed value as JSON, as the data answers write it.
    static nlohmann::ordered_json json_of(const data::Value& value);
};

}  // namespace vexa::test
