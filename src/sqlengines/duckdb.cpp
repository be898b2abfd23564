#include "sqlengines/duckdb.hpp"

#include <utility>
#include <vector>

#include "duck/config.hpp"
#include "duck/database.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sql/quoting.hpp"
#include "sql/script.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

void EngineConnectionDuckDB::open() {
    check_file_options();
    if (!database()) throw util::ValueError("No database file given");
    duck::Config config;
    // Its SQL reads this file alone: no other file, the service's among them, is reachable.
    config.read_only().without_file_access();
    duck_.emplace(duck::open_database(*database(), config));
}

void EngineConnectionDuckDB::close() { duck_.reset(); }

std::unique_ptr<data::BatchStream> EngineConnectionDuckDB::exec(std::string_view query,
                                                                std::optional<std::int64_t> limit) {
    return log_params(
        "EngineConnectionDuckDB.exec",
        [&]() -> std::unique_ptr<data::BatchStream> {
            open();
            // As DuckDB's own client does, every statement of the text runs and the last one's
            // rows are the result: the ones before it run first, on the same connection.
            std::string_view last = query;
            const sql::Script script(sql::Dialect::duckdb, query);
            if (script.ok()) {
                const auto statements = script.statements();
                if (statements.size() > 1) {
                    const std::size_t start = script[statements.back().begin].offset;
                    duck_->execute(query.substr(0, start));
                    last = query.substr(start);
                }
            }
            // The stream keeps the connection to itself until its last chunk; the next open()
            // takes a new one. The file's read-only instance lives while its requests run.
            return stream_run(*duck_, last, engine_class().batch_size, false);
        },
        *this, query, limit);
}

std::string EngineConnectionDuckDB::schema_condition() const {
    if (!db_schema() || db_schema()->empty()) return {};
    return "AND schema_name = " + sql::sql_escape(*db_schema());
}

std::string EngineConnectionDuckDB::tables_query(bool) const {
    return "SELECT DISTINCT table_name \nFROM duckdb_tables() \nWHERE NOT internal " +
           schema_condition();
}

std::string EngineConnectionDuckDB::views_query(bool) const {
    return "SELECT DISTINCT view_name \nFROM duckdb_views() \nWHERE NOT internal " +
           schema_condition();
}

std::string EngineConnectionDuckDB::fields_query(bool, std::string_view table_name,
                                                 std::string_view) const {
    std::string name = sql::quote_identifier(sql::Dialect::duckdb, table_name);
    if (db_schema() && !db_schema()->empty()) {
        name = sql::quote_identifier(sql::Dialect::duckdb, *db_schema()) + "." + name;
    }
    return "SELECT column_name, column_type AS data_type, key, key = 'PRI' AS is_primarykey\n"
           "FROM (DESCRIBE TABLE " +
           name + ")";
}

core::EngineClass duckdb_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionDuckDB";
    engine.name = "duckdb";
    engine.display_name = "DuckDB";
    engine.icon_file = "DuckDB.svg";
    engine.dialect = "duckdb";
    engine.kind = models::ConnectionKind::local;
    engine.options = [] {
        std::vector<models::UserOption> options{models::db_path_option(),
                                                models::db_schema_option()};
        models::change_option(options, "db_schema", &models::UserOption::default_value,
                              models::OptionDefault(std::string("main")));
        return options;
    };
    engine.factory = core::engine_factory<EngineConnectionDuckDB>();
    return engine;
}

void register_duckdb() { core::engine_registry().register_engine(duckdb_engine_class()); }

}  // namespace vexa::sqlengines
