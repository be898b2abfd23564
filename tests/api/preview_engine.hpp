#pragma once
// The SQLite test engine with previews, for the router tests and the service build of the
// end-to-end tests: every table of the file is a navigation item (`table` its name, `file` the
// file), and its raw preview is the header of column names followed by its first rows.

#include <string>

#include "core/connection.hpp"
#include "sql/quoting.hpp"
#include "support/sqlite_engine.hpp"

namespace vexa::test {

class PreviewSqliteEngine : public SqliteTestEngine {
  public:
    using SqliteTestEngine::SqliteTestEngine;

    std::vector<core::NavItem> get_preview_nav() override {
        std::vector<core::NavItem> items;
        for (const data::Value& table : get_tables(false)) {
            const std::string* name = table.get_if<std::string>();
            if (!name) continue;
            core::NavItem item;
            item.insert_or_assign("table", *name);
            item.insert_or_assign("file", custom_options().at("database"));
            items.push_back(std::move(item));
        }
        return items;
    }

    core::Rows get_raw_preview(const core::NavItem& nav_item, std::int64_t size) override {
        const std::string table = nav_item.at("table").get<std::string>();
        core::Rows rows;
        const auto fields = get_fields(false, table, "table");
        std::vector<data::Value> header;
        if (fields) {
            for (const auto& field : *fields) header.push_back(field.at(0));
        }
        rows.push_back(std::move(header));
        core::Reporter run = execute_query(
            "SELECT * FROM " + sql::quote_identifier(sql::Dialect::sqlite, table), size);
        // The rows of the run, as the base's reader hands them out.
        for (auto& row : run.plain_data().value_or(core::Rows{})) rows.push_back(std::move(row));
        return rows;
    }
};

//! "sqlite_preview": the SQLite test engine's class under its own name, making these objects.
inline core::EngineClass preview_sqlite_engine_class() {
    core::EngineClass engine = sqlite_test_engine_class().derive("EngineConnectionSQLitePreview");
    engine.name = "sqlite_preview";
    engine.have_preview = true;
    engine.factory = core::engine_factory<PreviewSqliteEngine>();
    return engine;
}

}  // namespace vexa::test
