/*
 * Runs the DuckDB engine against database files made on the spot and checks its declared class,
 * its catalogue SQL, its listings, its streaming and the errors it reports. A test first fills a
 * file through a short-lived read-write connection and then builds an engine on the same path,
 * which opens the file read-only, so the writer has to be gone first. One fixture supplies the
 * path and the builders; a second one, derived from it, adds a fixed catalogue with awkward names
 * in two schemas. Query failures are read from the error text of the report, not caught as
 * exceptions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "data/rows.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "models/common.hpp"
#include "sqlengines/duckdb_.hpp"
#include "sqlengines/engine_checks.hpp"
#include "support/connection_env.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// write() and engine() meet on the one path that db_file() gives. Nothing is created until a test
// calls write(), so tests that only look at options or generated SQL need no file at all.
class DuckdbEngine : public test::ConnectionTest {
  protected:
    std::string db_file() const { return (work() / "data.duckdb").string(); }

    //! Writes `sql` into `file` with a read-write instance that is gone when this returns, so
    //! that the engine can open the file read-only.
    static void write(const std::string& file, const std::string& sql) {
        duck::Connection conn(duck::open_database(file));
        // `sql` may be a whole script of statements; the catalogue fixture sends its set-up in one
        // call.
        conn.execute(sql);
    }

    // Passes the options on as given, so a test can leave out the database or hand over a null
    // schema, which engine() cannot express for the database.
    static std::shared_ptr<EngineConnectionDuckDB> with_options(const Json& options) {
        return test::build_engine<EngineConnectionDuckDB>(duckdb_engine_class(), options);
    }
    std::shared_ptr<EngineConnectionDuckDB> engine(const Json& schema = "main") const {
        Json options = {{"database", db_file()}};
        // "main" is left out of the options, so the plain engine() call goes through the default.
        // Null is passed on explicitly, because it means something else than an absent option:
        // absent gives "main", null gives every schema.
        if (!schema.is_string() || schema != "main") options["db_schema"] = schema;
        return with_options(options);
    }
};

TEST_F(DuckdbEngine, ClassAndOptionForm) {
    const core::EngineClass engine_class = duckdb_engine_class();
    test::expect_engine_class(engine_class, {.class_name = "EngineConnectionDuckDB",
                                             .name = "duckdb",
                                             .display_name = "DuckDB",
                                             .icon_file = "DuckDB.svg",
                                             .dialect = "duckdb",
                                             .kind = models::ConnectionKind::local});

    // Options are compared by count and order. The file option lists no fourth member, so it is
    // expected to have no default, while the schema option must default to "main".
    test::expect_option_form(
        engine_class.custom_option_description(),
        {{"database", "Файл базы данных", models::OptionValueType::file_path},
         {"db_schema", "Схема базы данных", models::OptionValueType::str_, std::string("main")}});
    // The default is the form's own: the shared preset keeps none.
    EXPECT_EQ(models::db_schema_option().default_value, std::nullopt);

    register_duckdb();
    const auto& registry = core::engine_registry();
    // Stops the test here if the engine is not registered, since the at() calls below would throw
    // on a missing name.
    ASSERT_TRUE(registry.engines().contains("duckdb"));
    EXPECT_EQ(registry.engines().at("duckdb")->class_name, "EngineConnectionDuckDB");
    EXPECT_EQ(registry.engine_kind().at("duckdb"), models::ConnectionKind::local);
}

TEST_F(DuckdbEngine, TheSchemaIsMainUnlessTheOptionsSayOtherwise) {
    // `key_text` is the text whose SHA-256 the connection's key must be: engine name, database and
    // schema run together, as in "duckdb" + "f.db" + "s" = "duckdbf.dbs".
    struct Case {
        Json options;
        std::optional<std::string> schema;
        std::string key_text;
    };
    // An absent schema becomes "main", a null one stays unset and an empty one stays empty. Null
    // enters the key as "None" and empty adds nothing, so the two have different keys although
    // both list every schema.
    const std::vector<Case> cases = {
        {{{"database", "f.db"}}, "main", "duckdbf.dbmain"},
        {{{"database", "f.db"}, {"db_schema", nullptr}}, std::nullopt, "duckdbf.dbNone"},
        {{{"database", "f.db"}, {"db_schema", ""}}, "", "duckdbf.db"},
        {{{"database", "f.db"}, {"db_schema", "s"}}, "s", "duckdbf.dbs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        auto conn = with_options(c.options);
        EXPECT_EQ(conn->database(), "f.db");
        EXPECT_EQ(conn->db_schema(), c.schema);
        EXPECT_EQ(conn->key(), core::sha256_hex(c.key_text));
    }
}

TEST_F(DuckdbEngine, CatalogueStatementsCarryTheSchemaEscaped) {
    auto main = engine();
    EXPECT_EQ(main->tables_query(false),
              "SELECT DISTINCT table_name \nFROM duckdb_tables() \nWHERE NOT internal AND "
              "schema_name = 'main'");
    EXPECT_EQ(main->tables_query(true), main->tables_query(false));
    // `key = 'PRI'` follows SQL's rule for nulls: a column without a key gets null for
    // is_primarykey, not false. The schema and the table are quoted as separate identifiers.
    EXPECT_EQ(main->fields_query(false, "t", "table"),
              "SELECT column_name, column_type AS data_type, key, key = 'PRI' AS is_primarykey\n"
              "FROM (DESCRIBE TABLE \"main\".\"t\")");
    // This name holds both kinds of quote, because the schema is used in two ways. As a string
    // literal its single quote is doubled ('it''s "s"'), as an identifier its double quotes are
    // ("it's ""s""").
    auto quoted = engine(Json("it's \"s\""));
    EXPECT_EQ(quoted->views_query(false),
              "SELECT DISTINCT view_name \nFROM duckdb_views() \nWHERE NOT internal AND "
              "schema_name = 'it''s \"s\"'");
    EXPECT_THAT(quoted->fields_query(true, "a\"b", "view"),
                HasSubstr("(DESCRIBE TABLE \"it's \"\"s\"\"\".\"a\"\"b\")"));
    // Null and empty both drop the schema condition and leave the table name unqualified. The
    // blank after "NOT internal" stays in the statement, and the comparison is exact.
    for (const Json& none : {Json(nullptr), Json("")}) {
        auto all = engine(none);
        EXPECT_EQ(all->tables_query(false),
                  "SELECT DISTINCT table_name \nFROM duckdb_tables() \nWHERE NOT internal ");
        EXPECT_THAT(all->fields_query(false, "t", "table"), HasSubstr("(DESCRIBE TABLE \"t\")"));
    }
}

// Gives each test a file with two schemas. "items" exists in both with different columns, which
// shows whether a listing merges names and whether a lookup picks the right table; the other names
// need quoting or are not ASCII.
class DuckdbCatalogue : public DuckdbEngine {
  protected:
    void SetUp() override {
        // The base set-up goes first, because the file is written into the folder that the base
        // fixture provides.
        DuckdbEngine::SetUp();
        write(db_file(),
              "CREATE TABLE items (id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, note TEXT);"
              "CREATE TABLE \"Товары\" (\"Имя\" VARCHAR);"
              "CREATE VIEW cheap AS SELECT id FROM items;"
              "CREATE SCHEMA \"it's \"\"s\"\"\";"
              "CREATE TABLE \"it's \"\"s\"\"\".items (x DOUBLE);"
              "CREATE TABLE \"it's \"\"s\"\"\".\"a\"\"b\" (y DATE);"
              "CREATE VIEW \"it's \"\"s\"\"\".v AS SELECT 1 AS one;"
              "INSERT INTO items VALUES (1, 'a', 'первый'), (2, 'b', NULL);");
    }
};

TEST_F(DuckdbCatalogue, ListingsKeepToTheSchemaAndNameEachTableOnce) {
    // The statements use DISTINCT without an ORDER BY, so listings with more than one name are
    // compared without regard to order.
    EXPECT_THAT(test::texts(engine()->get_tables(false)), UnorderedElementsAre("items", "Товары"));
    EXPECT_THAT(test::texts(engine()->get_views(true)), ElementsAre("cheap"));
    EXPECT_THAT(test::texts(engine(Json("it's \"s\""))->get_tables(false)),
                UnorderedElementsAre("items", "a\"b"));
    EXPECT_THAT(test::texts(engine(Json("it's \"s\""))->get_views(false)), ElementsAre("v"));
    // Every schema: "items" stands in two of them and is listed once; DuckDB's own views never.
    for (const Json& none : {Json(nullptr), Json("")}) {
        EXPECT_THAT(test::texts(engine(none)->get_tables(false)),
                    UnorderedElementsAre("items", "Товары", "a\"b"));
        EXPECT_THAT(test::texts(engine(none)->get_views(false)),
                    UnorderedElementsAre("cheap", "v"));
    }
    // An unknown schema is no error for a listing: the condition matches no row and the list is
    // empty, not missing.
    EXPECT_THAT(engine(Json("nope"))->get_tables(false), IsEmpty());
}

TEST_F(DuckdbCatalogue, FieldsNameTheirTypeAndKey) {
    // `fields` without a value marks a table that must fail. The schema is a Json so that a case
    // can pass null.
    struct Case {
        Json schema;
        std::string table;
        std::optional<std::vector<Json>> fields;
    };
    // The last value of a row has three states: true for "PRI", false for another key such as
    // "UNI", null for no key. With a null schema the unqualified "items" resolves to the table in
    // main, so its three columns are expected and not the `x` of the other schema.
    const std::vector<Case> cases = {
        {"main",
         "items",
         {{{"id", "INTEGER", "PRI", true},
           {"code", "VARCHAR", "UNI", false},
           {"note", "VARCHAR", nullptr, nullptr}}}},
        // DuckDB describes a view's column with the key of the column it shows.
        {"main", "cheap", {{{"id", "INTEGER", "PRI", true}}}},
        {"main", "Товары", {{{"Имя", "VARCHAR", nullptr, nullptr}}}},
        {"it's \"s\"", "items", {{{"x", "DOUBLE", nullptr, nullptr}}}},
        {"it's \"s\"", "a\"b", {{{"y", "DATE", nullptr, nullptr}}}},
        {nullptr,
         "items",
         {{{"id", "INTEGER", "PRI", true},
           {"code", "VARCHAR", "UNI", false},
           {"note", "VARCHAR", nullptr, nullptr}}}},
        // A table that is not there fails the run: no fields.
        {"main", "a\"b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto conn = engine(c.schema);
        models::Reporter report = conn->execute_query(conn->fields_query(false, c.table, "table"));
        // The same failure shows in two ways: the report carries DuckDB's message, while
        // get_fields() reduces it to an empty optional.
        if (!c.fields) {
            EXPECT_THAT(report.error, HasSubstr("Catalog Error"));
            EXPECT_EQ(engine(c.schema)->get_fields(false, c.table), std::nullopt);
            continue;
        }
        // The error is checked before the next line moves the report into rows_of().
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(test::rows_of(std::move(report)), *c.fields);
        // Asks for "view" where the statement above said "table", for tables and views alike, so
        // the kind must not change how many fields come back.
        auto listed = engine(c.schema)->get_fields(false, c.table, "view");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), c.fields->size());
    }
}

TEST_F(DuckdbCatalogue, TheFileIsReadOnly) {
    auto conn = engine();
    EXPECT_EQ(conn->check(), Json({{"status", "ok"}}));
    // Each statement gets an engine of its own, so one failure cannot influence the next.
    for (const char* sql :
         {"CREATE TABLE x (a INT)", "INSERT INTO items VALUES (3, 'c', NULL)", "DROP VIEW cheap"}) {
        models::Reporter report = engine()->execute_query(sql);
        EXPECT_THAT(report.error, HasSubstr("read-only")) << sql;
    }
    EXPECT_THAT(test::rows_of(engine()->execute_query("SELECT count(*) FROM items")),
                ElementsAre(Json::array({2})));
    // Nothing was written: the file opens read-write again with what it had.
    duck::Connection check(duck::open_database(db_file()));
    // The two rows of the set-up must be all there is, and the table `x` must be unknown, which
    // shows that the refused statements left no trace.
    EXPECT_EQ(check.query("SELECT * FROM items").row_count(), 2u);
    EXPECT_THROW(check.execute("SELECT * FROM x"), duck::Error);
}

TEST_F(DuckdbCatalogue, RowsComeAsRecordBatches) {
    models::Reporter report = engine()->execute_query(
        "SELECT id, code, note, id * 1.5 AS f, id > 1 AS b FROM items "
        "ORDER BY id");
    ASSERT_EQ(report.error, "");
    std::vector<std::string> types;
    // The types are collected first, because rows_of() below takes the report over.
    for (const auto& field : report.get_meta()) types.push_back(field.data_type);
    // An integer times the literal 1.5 is a DECIMAL in DuckDB, hence "decimal" and not a float; in
    // the JSON rows it appears as a plain number, 1 * 1.5 = 1.5 and 2 * 1.5 = 3.0.
    EXPECT_THAT(types, ElementsAre("int", "str", "str", "decimal", "bool"));
    EXPECT_THAT(test::rows_of(std::move(report)),
                ElementsAre(Json::parse(R"([1,"a","первый",1.5,false])"),
                            Json::parse(R"([2,"b",null,3.0,true])")));
}

TEST_F(DuckdbEngine, QueriesStreamInBatchesAndExecIgnoresTheLimit) {
    write(db_file(), "CREATE TABLE n AS SELECT range AS i FROM range(250000)");
    // The limit of 10 is given on purpose: exec() must still deliver all 250,000 rows.
    auto stream = engine()->exec("SELECT i FROM n ORDER BY i", 10);
    ASSERT_EQ(stream->flavour(), data::Flavour::arrow);
    std::vector<std::size_t> sizes;
    // `next` is the value expected in the first row of the coming batch: 0, then 100,000, then
    // 200,000. This relies on the ORDER BY and on range() starting at 0.
    std::int64_t next = 0;
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        const data::RowPlan plan(*batch, data::Flavour::arrow);
        EXPECT_EQ(plan.value(0, 0), data::Value(next));
        next += static_cast<std::int64_t>(batch->num_rows());
    }
    EXPECT_THAT(sizes, ElementsAre(100'000u, 100'000u, 50'000u));

    // execute_query() does honour its limit, unlike exec() above.
    EXPECT_EQ(test::rows_of(engine()->execute_query("SELECT i FROM n", 7)).size(), 7u);
}

TEST_F(DuckdbEngine, EnginesOnOneFileReadItAtOnce) {
    write(db_file(), "CREATE TABLE n AS SELECT range AS i FROM range(5000)");
    auto first = engine();
    auto second = engine();
    auto a = first->exec("SELECT i FROM n ORDER BY i");
    auto b = second->exec("SELECT i FROM n ORDER BY i DESC");
    std::size_t rows_a = 0;
    std::size_t rows_b = 0;
    // Pulls from both streams in turn so that both are open at once. The loop ends when both
    // return nothing in the same round; if one ends earlier, it adds 0 and is simply asked again.
    for (bool more = true; more;) {
        auto batch_a = a->next();
        auto batch_b = b->next();
        more = batch_a || batch_b;
        rows_a += batch_a ? batch_a->num_rows() : 0;
        rows_b += batch_b ? batch_b->num_rows() : 0;
    }
    EXPECT_EQ(rows_a, 5000u);
    EXPECT_EQ(rows_b, 5000u);
    // Closing one leaves the other's file open.
    first->close();
    EXPECT_THAT(test::rows_of(second->execute_query("SELECT max(i) FROM n")),
                ElementsAre(Json::array({4999})));
}

TEST_F(DuckdbEngine, EveryStatementRunsAndTheLastOneAnswers) {
    write(db_file(), "CREATE TABLE t AS SELECT 1 AS a");
    // The variable set by the first statement is visible to the second, so both run on one
    // connection: 41 + 1 = 42. The comment after the last semicolon does not count as a statement
    // and does not replace the answer.
    EXPECT_THAT(test::rows_of(engine()->execute_query(
                    "SET VARIABLE x = 41; SELECT getvariable('x') + a AS y FROM t; -- done")),
                ElementsAre(Json::array({42})));
    // A failing statement before the last ends the run with its error.
    models::Reporter report = engine()->execute_query("SELECT * FROM nope; SELECT 1");
    EXPECT_THAT(report.error, HasSubstr("Table with name nope does not exist"));
}

// The family of spellings that hid writes from the statement check: against this engine's road,
// which opens the file read-only and reaches no other file, none of them writes anything.
TEST_F(DuckdbEngine, NoSpellingWritesThroughTheReadOnlyFile) {
    write(db_file(), "CREATE TABLE t AS SELECT 7 AS n");
    const fs::path out = work() / "out.csv";
    const fs::path attached = work() / "attached.db";
    const std::string writes[] = {
        "INSERT INTO t VALUES (8)",
        "COPY t TO '" + out.string() + "'",
        "ATTACH '" + attached.string() + "' AS k",
        "CREATE TABLE x AS SELECT 1",
    };
    // Prefixes put before each write: none, a UTF-8 byte order mark, a no-break space, an
    // ideographic space, a block comment and a harmless statement.
    const std::string spellings[] = {"",         "\xEF\xBB\xBF", "\xC2\xA0", "\xE3\x80\x80",
                                     "/* x */ ", "SELECT 1; "};
    for (const std::string& write : writes) {
        for (const std::string& spelling : spellings) {
            // Only some error is required, not a certain text, since a prefix may fail in the
            // parser while another statement fails on execution.
            EXPECT_NE(engine()->execute_query(spelling + write).error, "") << spelling << write;
        }
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(attached));
    // The row count is still 1, so the INSERT failed in every spelling.
    EXPECT_EQ(test::json_rows(*engine()->execute_query("SELECT count(*) FROM t").plain_data()),
              std::vector<Json>{Json::array({1})});
}

TEST_F(DuckdbEngine, ItsSqlReadsTheDatabaseFileAlone) {
    const std::string outside = (work() / "outside.csv").string();
    // The temporary stream closes the file at the end of this statement. The CSV must be complete
    // by then, because DuckDB binds a view's query, and so reads the file's columns, when the view
    // is created below.
    std::ofstream(outside) << "n\n1\n";
    write(db_file(), "CREATE TABLE t AS SELECT 7 AS n; CREATE VIEW over_file AS SELECT * FROM '" +
                         outside + "'");
    EXPECT_EQ(test::json_rows(*engine()->execute_query("SELECT n FROM t").plain_data()),
              std::vector<Json>{Json::array({7})});
    // Neither a table function nor a view of the file reaches past it, and it writes nothing.
    for (const std::string& query :
         {"SELECT * FROM read_text('" + outside + "')", std::string("SELECT * FROM over_file"),
          "COPY t TO '" + (work() / "copy.csv").string() + "'"}) {
        // The view was created by an unrestricted writer, so its definition is valid; the refusal
        // comes from the engine's own connection when the query runs.
        EXPECT_NE(engine()->execute_query(query).error.find("Permission Error"), std::string::npos)
            << query;
    }
    EXPECT_FALSE(fs::exists(work() / "copy.csv"));
}

TEST_F(DuckdbEngine, FailuresTravelInsideTheResult) {
    write(db_file(), "CREATE TABLE t (a INT)");
    {
        // The inner block closes the stream, so the text is on disk before an engine opens the
        // file.
        std::ofstream junk(work() / "junk.duckdb");
        junk << "not a database";
    }
    struct Case {
        Json options;
        std::string query;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"database", db_file()}},
         "SELECT * FROM nope",
         "Unexpected exception in code: Catalog Error: Table with name nope does not exist!"},
        {{{"database", db_file()}}, "SELEC 1", "Parser Error: syntax error at or near \"SELEC\""},
        {{{"database", (work() / "missing.duckdb").string()}},
         "SELECT 1",
         "Unexpected exception in code: "},
        {{{"database", (work() / "junk.duckdb").string()}},
         "SELECT 1",
         "Unexpected exception in code: "},
        {{{"db_schema", "main"}},
         "SELECT 1",
         "Unexpected exception in code: No database file given"},
        // A path that names an in-memory database opens nothing of this process.
        {{{"database", ":memory:vaz"}},
         "SELECT 1",
         "Cannot launch in-memory database in read-only mode!"},
        {{{"database", ""}}, "SELECT 1", "Cannot launch in-memory database in read-only mode!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump() + " " + c.query);
        auto conn = with_options(c.options);
        models::Reporter report = conn->execute_query(c.query);
        EXPECT_THAT(report.error, HasSubstr(c.error));
        EXPECT_EQ(report.streamer, nullptr);
        // In this table "SELECT 1" stands for the cases whose database cannot be opened, and a
        // faulty query for those whose file is fine. check() looks at the connection alone: "SELEC
        // 1" on the good file still gives "ok". A new case has to keep to this pairing.
        EXPECT_EQ(with_options(c.options)->check().at("status"),
                  c.query == "SELECT 1" ? "error" : "ok");
    }
    // Opening a missing path read-only must not create the file.
    EXPECT_FALSE(fs::exists(work() / "missing.duckdb"));
    // Also while the process holds that in-memory database open: it is never joined.
    duck::Connection held(duck::open_database(":memory:vaz"));
    // The table exists in the held instance, so the query below would succeed if the engine had
    // joined it.
    held.execute("CREATE TABLE secret AS SELECT 1 AS s");
    EXPECT_THAT(
        with_options({{"database", ":memory:vaz"}})->execute_query("SELECT * FROM secret").error,
        HasSubstr("Unexpected exception in code: "));
    // close() on an engine that never opened does nothing.
    engine()->close();
}

}  // namespace
}  // namespace vexa::sqlengines
