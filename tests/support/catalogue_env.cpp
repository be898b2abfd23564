/*
 * Builds and clears the installation that catalogue tests run in, and gives them short ways to
 * fill it. SetUp lays the catalogue tables over the connection framework's state database, then
 * registers the test engines and the local engine, whose stored row the tests can look up. The
 * file helpers make SQLite or DuckDB sources in the work folder, and add_connection stores a
 * connection to one of them, whose id add_query needs. Results come back through rows_of, which
 * turns each value into JSON for comparison.
 */
#include "support/catalogue_env.hpp"

#include "catalogue/connection_store.hpp"
#include "catalogue/data_model_store.hpp"
#include "catalogue/md_query.hpp"
#include "catalogue/measure_store.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/tasks.hpp"
#include "catalogue/user_var_store.hpp"
#include "data/duck_stream.hpp"
#include "duck/database.hpp"
#include "sqlengines/vaz.hpp"
#include "state_database.hpp"
#include "support/sqlite_engine.hpp"
#include "util/json_writer.hpp"
#include "vexa_config.hpp"

namespace vexa::test {

namespace {

// An engine over DuckDB database files: its results are DuckDB streams, as the file engines'.
class DuckFileTestEngine : public core::Connection {
  public:
    using Connection::Connection;
    // The limit is worked into the query text before it runs. The database file is opened anew for
    // each call, and the rows are read later, in batches of the class's size, by the caller of the
    // stream.
    std::unique_ptr<data::BatchStream> exec(std::string_view query,
                                            std::optional<std::int64_t> limit) override {
        const std::string text = apply_limit(query, limit);
        duck::Connection connection(
            duck::open_database(custom_options().at("database").get<std::string>()));
        // The streamed result keeps its connection alive until it is read.
        return std::make_unique<data::DuckStream>(connection.stream(text),
                                                  engine_class().batch_size);
    }
};

core::EngineClass sqlite_sql_engine_class() {
    // The class is derived from the SQLite test engine, so everything but the class name, the name
    // and the kind stays the same. A difference seen between the two engines therefore comes from
    // the kind.
    core::EngineClass engine = sqlite_test_engine_class().derive("EngineConnectionSQLiteSqlTest");
    engine.name = "sqlite_sql_test";
    engine.kind = models::ConnectionKind::sql;
    return engine;
}

core::EngineClass duck_file_engine_class() {
    core::EngineClass engine = sqlite_test_engine_class().derive("EngineConnectionDuckFileTest");
    engine.name = "duckfile_test";
    engine.dialect = "duckdb";
    // The factory must be replaced along with the dialect: the inherited one would build the
    // SQLite connection for a DuckDB file.
    engine.factory = core::engine_factory<DuckFileTestEngine>();
    return engine;
}

}  // namespace

// The order matters. The base class prepares the state database that the tables go into, and the
// local engine is registered and initialised before its record is created.
void CatalogueTest::SetUp() {
    ConnectionTest::SetUp();
    init_settings();
    state_db()->connection([](sqlite::SqliteConnection& connection) {
        catalogue::query_store::create_tables(connection);
        catalogue::user_var_store::create_tables(connection);
        catalogue::measure_store::create_tables(connection);
        catalogue::data_model_store::create_tables(connection);
        catalogue::md_query::create_tables(connection);
    });
    // Removing a saved query removes its tasks, as at every start of the service.
    catalogue::tasks::create_tables();
    auto& registry = core::engine_registry();
    registry.register_engine(sqlite_test_engine_class());
    registry.register_engine(sqlite_sql_engine_class());
    registry.register_engine(duck_file_engine_class());
    sqlengines::register_vaz();
    sqlengines::init_vaz();
    sqlengines::EngineConnectionVAZ::create_record();
}

void CatalogueTest::TearDown() {
    // Role settings are installed through a global setter, so they would restrict the next test if
    // they were left in place.
    catalogue::roles::set_role_settings({});
    ConnectionTest::TearDown();
}

std::filesystem::path CatalogueTest::sqlite_file(const std::string& name,
                                                 const std::vector<std::string>& statements) const {
    const std::filesystem::path path = work() / name;
    auto connection = sqlite::SqliteConnection::open(path);
    for (const std::string& statement : statements) connection.run(statement);
    // The commit comes before the connection closes on return, so an engine that opens the path
    // afterwards finds the tables and rows.
    connection.commit();
    return path;
}

std::filesystem::path CatalogueTest::duckdb_file(const std::string& name,
                                                 const std::vector<std::string>& statements) const {
    const std::filesystem::path path = work() / name;
    // No commit is needed here, since DuckDB commits each statement by itself outside an explicit
    // transaction. The connection ends with the function, before a test engine opens the file.
    duck::Connection connection(duck::open_database(path.string()));
    for (const std::string& statement : statements) connection.execute(statement);
    return path;
}

std::int64_t CatalogueTest::add_connection(const std::string& engine,
                                           const std::filesystem::path& path) {
    // The connection's name joins engine and path, as in "sqlite_test:/work/a.db", so the same
    // file can be stored once under each engine without a clash of names.
    return store_connection(engine + ":" + path.string(), engine, {{"database", path.string()}});
}

std::int64_t CatalogueTest::vaz_connection() {
    // The id is dereferenced without a test because SetUp has created the row. A test that removes
    // the row must not call this afterwards.
    return *catalogue::connection_store::get_id(std::string("vaz"));
}

std::int64_t CatalogueTest::add_query(const std::string& name, const std::string& text,
                                      std::int64_t connection_id,
                                      const nlohmann::ordered_json& extra) {
    // The counter lives as long as the process, so generated keys run on as key-1, key-2 and so
    // forth across tests and do not repeat.
    static int counter = 0;
    nlohmann::ordered_json record = {{"query_key", "key-" + std::to_string(++counter)},
                                     {"connection_id", connection_id},
                                     {"name", name},
                                     {"query", text}};
    // The extra fields are assigned last, so they can replace a default such as query_key as well
    // as add columns.
    for (const auto& [field, value] : extra.items()) record[field] = value;
    return state_db()->add_record("queries", record, "query_id");
}

void CatalogueTest::add_var(const std::string& name, bool is_string, const std::string& val,
                            std::optional<std::int64_t> query_id) {
    // Without a query id the column is stored as null, which marks a variable whose value is the
    // fixed one.
    state_db()->add_record("user_var",
                           {{"name", name},
                            {"is_string", is_string},
                            {"query_id", query_id ? nlohmann::ordered_json(*query_id) : nullptr},
                            {"val", val}});
}

void CatalogueTest::use_roles(catalogue::roles::RoleSettings roles) {
    catalogue::roles::set_role_settings(std::move(roles));
}

// The value goes through the writer of the data answers and is then parsed again, so tests compare
// what a client would receive and not the boxed type.
nlohmann::ordered_json CatalogueTest::json_of(const data::Value& value) {
    util::JsonWriter writer;
    data::write_json(writer, value);
    return nlohmann::ordered_json::parse(writer.view());
}

std::vector<nlohmann::ordered_json> CatalogueTest::rows_of(core::Reporter& report) {
    std::vector<nlohmann::ordered_json> out;
    auto rows = report.plain_data();
    // A report without a stream gives the same empty list as a result with no rows, so a test that
    // must tell them apart has to look at the report itself.
    if (!rows) return out;
    for (const auto& row : *rows) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& value : row) array.push_back(json_of(value));
        out.push_back(std::move(array));
    }
    return out;
}

}  // namespace vexa::test
