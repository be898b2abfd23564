/*
 * Runs the SQLite engine on real files in a test folder, from its registration and option form to
 * opening, listing, streaming and refusing writes. The fixture prepares a file through a separate
 * connection and commits, then builds a fresh engine on it, because the engine opens existing
 * files only and takes nothing but reads. Failures come back in two ways, and the tests tell them
 * apart: check and execute_query put most errors into their answer, while open and the listings
 * throw. Files that belong to the service are refused by an exception on both roads.
 */
#include "sqlengines/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "data/rows.hpp"
#include "models/common.hpp"
#include "sqlengines/engine_checks.hpp"
#include "state_database.hpp"
#include "support/connection_env.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives the tests a database path in the work folder and two ways to reach it: run for preparing
// data and engine for the code under test.
class SqliteEngine : public test::ConnectionTest {
  protected:
    // Gives just the path. The file does not exist until run has opened it, so a test has to call
    // run before it expects the engine to connect.
    std::string db_file() const { return (work() / "data.db").string(); }

    //! Runs statements on `file` as another client would.
    static void run(const std::string& file, std::initializer_list<std::string> statements) {
        // Goes round the engine on purpose: this connection creates a missing file and may write,
        // neither of which the engine allows.
        auto conn = sqlite::SqliteConnection::open(file);
        for (const auto& sql : statements) conn.run(sql);
        // Without the commit, rows still held in an open transaction would be lost to the engines
        // opened afterwards.
        conn.commit();
    }

    static std::shared_ptr<EngineConnectionSQLite> engine(const Json& options,
                                                          core::AuthItem auth = std::nullopt) {
        return test::build_engine<EngineConnectionSQLite>(sqlite_engine_class(), options,
                                                          std::move(auth));
    }
    // A new engine on the default file at every call, so one query's state does not carry over
    // into the next.
    std::shared_ptr<EngineConnectionSQLite> engine() const {
        return engine({{"database", db_file()}});
    }
};

TEST_F(SqliteEngine, ClassAndOptionForm) {
    const core::EngineClass engine_class = sqlite_engine_class();
    test::expect_engine_class(engine_class, {.class_name = "EngineConnectionSQLite",
                                             .name = "sqlite",
                                             .display_name = "SQLite",
                                             .icon_file = "SQLite.svg",
                                             .dialect = "sqlite",
                                             .kind = models::ConnectionKind::local});

    auto form = engine_class.custom_option_description();
    test::expect_option_form(form,
                             {{"database", "Файл базы данных", models::OptionValueType::file_path},
                              {"db_schema", "Схема базы данных", models::OptionValueType::str_}});
    // Every call answers copies: changing one leaves the presets and the next form as they were.
    form[0].display_name = "changed";
    EXPECT_EQ(engine_class.custom_option_description()[0].display_name, "Файл базы данных");
    EXPECT_EQ(models::db_path_option().display_name, "Файл базы данных");
}

TEST_F(SqliteEngine, RegisteredUnderItsNameAndForNoExtension) {
    // Enters the engine into the process-wide registry, which the lines below read by reference.
    register_sqlite();
    const auto& registry = core::engine_registry();
    const auto found = registry.engines().find("sqlite");
    ASSERT_NE(found, registry.engines().end());
    EXPECT_EQ(found->second->class_name, "EngineConnectionSQLite");
    EXPECT_EQ(registry.engine_kind().at("sqlite"), models::ConnectionKind::local);
    // An engine in the extension map would be picked for files by their ending. SQLite has to be
    // chosen by name, so no extension may lead to it.
    for (const auto& [extension, engine_class] : registry.engine_extensions()) {
        EXPECT_NE(engine_class->name, "sqlite") << extension;
    }
    // Goes the way from the registry entry to an object, and the cast shows that the entry's
    // factory makes the right class.
    auto made = core::make_engine(found->second,
                                  test::connection_params("sqlite", {{"database", db_file()}}));
    EXPECT_NE(std::dynamic_pointer_cast<EngineConnectionSQLite>(made), nullptr);
}

TEST_F(SqliteEngine, ConstructionKeepsTheFileAndSchemaAndKeysByThem) {
    // The form has no host or user, so these options are dropped at construction and cannot change
    // the key.
    auto plain = engine({{"database", db_file()}, {"host", "ignored"}, {"user", "x"}});
    EXPECT_EQ(plain->database(), db_file());
    EXPECT_EQ(plain->db_schema(), std::nullopt);
    EXPECT_FALSE(plain->custom_options().contains("host"));
    // The key is the hash of the engine name, the path and the schema joined without a separator.
    // An absent part adds nothing, so an engine without options hashes the name alone.
    EXPECT_EQ(plain->key(), core::sha256_hex("sqlite" + db_file()));

    auto with_schema = engine({{"database", db_file()}, {"db_schema", "main"}});
    EXPECT_EQ(with_schema->db_schema(), "main");
    EXPECT_EQ(with_schema->key(), core::sha256_hex("sqlite" + db_file() + "main"));
    EXPECT_NE(with_schema->key(), plain->key());

    // Null options are accepted: the engine is built without a path, and the missing path is
    // reported when it is opened.
    auto nothing = engine(nullptr);
    EXPECT_EQ(nothing->database(), std::nullopt);
    EXPECT_EQ(nothing->key(), core::sha256_hex("sqlite"));
}

TEST_F(SqliteEngine, CheckOpensTheFileOrReportsWhyNot) {
    run(db_file(), {"CREATE TABLE t (x)"});
    fs::create_directories(work() / "folder");
    {
        // The inner block closes the stream, so the text is on disk before an engine opens the
        // file.
        std::ofstream junk(work() / "junk.db");
        junk << "this is not a database, only some text long enough to hold a header.....";
    }
    struct Case {
        Json options;
        Json expected;
    };
    // A check proves that the file can be opened, not that it is a database. SQLite reads the
    // header when a statement first needs the content, so the junk file still answers "ok". A
    // missing path and a folder fail at the connect step, which the second prefix of the message
    // shows.
    const std::vector<Case> cases = {
        {{{"database", db_file()}}, {{"status", "ok"}}},
        {nullptr,
         {{"status", "error"},
          {"message",
           "Unexpected exception in code: Connect to database error: expected str, bytes or "
           "os.PathLike object, not NoneType"}}},
        // A file that is no database opens, and a statement that reads nothing of it succeeds.
        {{{"database", (work() / "junk.db").string()}}, {{"status", "ok"}}},
        // A folder is no file.
        {{{"database", (work() / "folder").string()}},
         {{"status", "error"},
          {"message",
           "Unexpected exception in code: Connect to database error: unable to open database "
           "file"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine(c.options)->check(), c.expected) << c.options.dump();
    }  // The first statement that reads it fails.
    auto junk = engine({{"database", (work() / "junk.db").string()}});
    // The table list reads the catalogue inside the file, so the bad header shows up here. The
    // message has no connect prefix because the connection itself was made.
    EXPECT_EQ(junk->execute_query(junk->tables_query(false)).error,
              "Unexpected exception in code: file is not a database");
}

// A mistyped path is no empty database: every road that opens it fails to connect, naming the
// path (the listings with 400, the check with its error instead of "ok"), and no file is left.
TEST_F(SqliteEngine, AMissingFileIsAConnectFailureAndNothingIsCreated) {
    // One path lacks the file and the other its folder as well; both have to give the same
    // message.
    for (const fs::path& file : {work() / "new.db", work() / "none" / "x.db"}) {
        SCOPED_TRACE(file);
        const std::string message =
            "Connect to database error: unable to open database file: " + file.string() +
            " does not exist";
        // The check answers with the error as a value. SQLite's usual open mode would create an
        // empty file here and the answer would be "ok".
        EXPECT_EQ(
            engine({{"database", file.string()}})->check(),
            Json({{"status", "error"}, {"message", "Unexpected exception in code: " + message}}));
        try {
            (void)engine({{"database", file.string()}})->get_tables(false);
            // Reached when the listing did not throw. It records the failure and lets the
            // remaining checks for this path run.
            ADD_FAILURE() << "listed";
        } catch (const models::KnownError& error) {
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_THAT(std::string(error.what()), HasSubstr(message));
        }
        EXPECT_EQ(engine({{"database", file.string()}})->execute_query("SELECT 1").error,
                  "Unexpected exception in code: " + message);
        // Looked at after all three roads have been tried, so a file created by any one of them is
        // noticed.
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(SqliteEngine, ThePathIsAFileNameNeverAURI) {
    // Relative to the working folder; a URI would open an in-memory database instead.
    run((work() / "file:uri.db?mode=memory").string(), {"CREATE TABLE on_disk (a)"});
    auto conn = engine({{"database", "file:uri.db?mode=memory"}});
    EXPECT_EQ(conn->check(), Json({{"status", "ok"}}));
    // The check alone would not tell the two readings apart, since an in-memory database opens as
    // well. It would have no tables, so finding on_disk proves that the file was read.
    EXPECT_THAT(engine({{"database", "file:uri.db?mode=memory"}})->get_tables(false),
                ::testing::ElementsAre(data::Value("on_disk")));
}

TEST_F(SqliteEngine, CatalogueListsTablesViewsAndFields) {
    // The names hold a single quote, double quotes and Cyrillic letters, because the engine has to
    // write them into its field queries as text. In the second statement the doubled quotes stand
    // for one, so the table is called it's "q".
    run(db_file(), {
                       "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)",
                       "CREATE TABLE \"it's \"\"q\"\"\" (a, b INT)",
                       "CREATE TABLE \"Товары\" (\"Код\" INTEGER, \"Имя\" TEXT, \"Цена\" REAL, "
                       "PRIMARY KEY (\"Имя\", \"Код\"))",
                       "CREATE VIEW cheap AS SELECT \"Имя\", \"Цена\" FROM \"Товары\"",
                       "CREATE VIEW \"вид's\" AS SELECT 1 AS one",
                       "INSERT INTO items (name) VALUES ('a')",
                   });
    // The counter table of autoincrement keys is listed like the user's tables.
    EXPECT_THAT(test::texts(engine()->get_tables(false)),
                ElementsAre("items", "sqlite_sequence", "it's \"q\"", "Товары"));
    EXPECT_THAT(test::texts(engine()->get_tables(true)),
                ElementsAre("items", "sqlite_sequence", "it's \"q\"", "Товары"));
    EXPECT_THAT(test::texts(engine()->get_views(false)), ElementsAre("cheap", "вид's"));

    struct Case {
        std::string table;
        std::string table_type;
        std::vector<Json> fields;
    };
    // A row is the column name, the declared type and the column's place in the primary key, with
    // 0 for a column outside it. An expression in a view has no declared type, and an unknown
    // table gives no rows instead of an error.
    const std::vector<Case> cases = {
        {"items", "table", {{"id", "INTEGER", 1}, {"name", "TEXT", 0}}},
        // No declared type gives the empty text.
        {"it's \"q\"", "table", {{"a", "", 0}, {"b", "INT", 0}}},
        // The second column of the key comes first in the table: 2, then 1.
        {"Товары", "table", {{"Код", "INTEGER", 2}, {"Имя", "TEXT", 1}, {"Цена", "REAL", 0}}},
        {"cheap", "view", {{"Имя", "TEXT", 0}, {"Цена", "REAL", 0}}},
        {"вид's", "view", {{"one", "", 0}}},
        {"nope", "table", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto conn = engine();
        const auto query = conn->fields_query(false, c.table, c.table_type);
        EXPECT_EQ(query, conn->fields_query(true, c.table, "view"));
        models::Reporter report = conn->execute_query(query);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(test::rows_of(std::move(report)), c.fields);
    }
    auto fields = engine()->get_fields(false, "items");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->size(), 2u);
}

TEST_F(SqliteEngine, ASetSchemaNamesTheDatabaseOfTheFieldsQuery) {
    run(db_file(), {"CREATE TABLE t (a INTEGER PRIMARY KEY)", "CREATE TABLE \"main.t\" (x, y)"});
    auto in_main = engine({{"database", db_file()}, {"db_schema", "main"}});
    EXPECT_EQ(in_main->fields_query(false, "t", "table"),
              "SELECT name AS column_name, type AS data_type, pk AS is_primarykey FROM "
              "PRAGMA_TABLE_INFO('t', 'main')");
    EXPECT_EQ(test::rows_of(in_main->execute_query(in_main->fields_query(false, "t", "table"))),
              std::vector<Json>({{"a", "INTEGER", 1}}));
    // A point in a table's name stays part of the name.
    auto plain = engine();
    // Splitting the name at the point would look up table t in schema main and return column a.
    // Getting x and y shows that the whole name was used.
    EXPECT_EQ(test::rows_of(plain->execute_query(plain->fields_query(false, "main.t", "table"))),
              std::vector<Json>({{"x", "", 0}, {"y", "", 0}}));
    // An unknown schema fails the run, and the listing answers none; the table list ignores it.
    auto unknown = engine({{"database", db_file()}, {"db_schema", "it's"}});
    // The quote in the schema name also tests the escaping: the query must fail because the schema
    // is unknown. get_fields turns the failed run into an absent list, which is not the same as an
    // empty one.
    EXPECT_EQ(unknown->get_fields(false, "t"), std::nullopt);
    EXPECT_THAT(test::texts(unknown->get_tables(false)), ElementsAre("t", "main.t"));
}

TEST_F(SqliteEngine, QueriesStreamInBatchesOfTheBatchSize) {
    // 250000 rows are two full batches of 100000 and a rest of 50000, so both the split and the
    // short last batch are covered.
    run(db_file(), {"CREATE TABLE n (i INTEGER, label TEXT)",
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
                    "250000) INSERT INTO n SELECT i, 'строка ' || i FROM c"});
    auto conn = engine();
    auto stream = conn->exec("SELECT i, label FROM n ORDER BY i");
    ASSERT_EQ(stream->flavour(), data::Flavour::frames);
    std::vector<std::size_t> sizes;
    // The number expected in the first row of the coming batch: 1, then 100001, then 200001. A row
    // lost or repeated at a batch border would shift it, and the ORDER BY in the query makes the
    // sequence certain.
    std::int64_t next = 1;
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        const data::RowPlan plan(*batch, data::Flavour::frames);
        // value takes the column first and the row second, so these two lines read both columns of
        // the batch's first row.
        EXPECT_EQ(plan.value(0, 0), data::Value(next));
        EXPECT_EQ(plan.value(1, 0), data::Value("строка " + std::to_string(next)));
        next += static_cast<std::int64_t>(batch->num_rows());
    }
    EXPECT_THAT(sizes, ElementsAre(100'000u, 100'000u, 50'000u));

    // Through a run the default limit is written in; a smaller one is applied.
    models::Reporter limited = engine()->execute_query("SELECT i FROM n", 5);
    EXPECT_EQ(test::rows_of(std::move(limited)).size(), 5u);
}

TEST_F(SqliteEngine, ColumnTypesFollowTheValuesOfTheFirstBatch) {
    // The columns have no declared types, so the reported types can only come from the values.
    run(db_file(), {
                       "CREATE TABLE v (i, f, s, b, n, int_real, int_text, late)",
                       "INSERT INTO v VALUES (1, 1.5, 'я', x'00ff', NULL, 1, 1, NULL)",
                       "INSERT INTO v VALUES (2, 2.5, 'b', x'01', NULL, 2.5, 'two', NULL)",
                   });
    auto conn = engine();
    models::Reporter report = conn->execute_query("SELECT * FROM v");
    ASSERT_EQ(report.error, "");
    std::vector<std::pair<std::string, std::string>> meta;
    for (const auto& field : report.get_meta())
        meta.emplace_back(field.column_name, field.data_type);
    // Integers mixed with reals widen to float, integers mixed with text become "object", and a
    // column of nulls alone has no type to report. The result must not depend on the first row:
    // int_real starts with the integer 1.
    EXPECT_THAT(meta, ElementsAre(std::pair{"i", "int"}, std::pair{"f", "float"},
                                  std::pair{"s", "str"}, std::pair{"b", "bytes"},
                                  std::pair{"n", "NoneType"}, std::pair{"int_real", "float"},
                                  std::pair{"int_text", "object"}, std::pair{"late", "NoneType"}));
    const auto rows = test::rows_of(std::move(report));
    ASSERT_EQ(rows.size(), 2u);
    // Widening changes the value too: the 1 of int_real comes back as 1.0, while in the mixed
    // int_text column it stays an integer. Bytes appear as null in these JSON rows.
    EXPECT_EQ(rows[0], Json::parse(R"([1,1.5,"я",null,null,1.0,1,null])"));
    EXPECT_EQ(rows[1], Json::parse(R"([2,2.5,"b",null,null,2.5,"two",null])"));

    // Each batch decides for itself: the types come from the first one.
    run(db_file(),
        {"CREATE TABLE later (x)",
         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
         "100001) INSERT INTO later SELECT CASE WHEN i > 100000 THEN 'text' END FROM c"});
    models::Reporter nulls_first = engine()->execute_query("SELECT x FROM later", 0);
    ASSERT_EQ(nulls_first.error, "");
    // The metadata is settled by the first batch and does not change when a later one brings text.
    EXPECT_EQ(nulls_first.get_meta().at(0).data_type, "NoneType");
}

TEST_F(SqliteEngine, SqlErrorsTravelInsideTheResult) {
    // The byte 0xFF cannot occur in UTF-8. The cast stores it as text all the same, since SQLite
    // does not check the encoding.
    run(db_file(), {"CREATE TABLE t (x)", "INSERT INTO t VALUES (CAST(x'ff41' AS TEXT))"});
    struct Case {
        std::string query;
        std::string error;
    };
    // SQLite's own messages get the run's prefix, but an empty query is turned away earlier and
    // has none. Two statements in one text are refused even though both are reads.
    const std::vector<Case> cases = {
        {"SELECT * FROM nope", "Unexpected exception in code: no such table: nope"},
        {"SELECT FROM WHERE", "Unexpected exception in code: near \"FROM\": syntax error"},
        {"SELECT 1; SELECT 2",
         "Unexpected exception in code: You can only execute one "
         "statement at a time."},
        {"", "Empty query"},
    };
    for (const Case& c : cases) {
        models::Reporter report = engine()->execute_query(c.query);
        EXPECT_EQ(report.error, c.error) << c.query;
        // A failed run has no stream, so callers must look at the error before they read rows.
        EXPECT_EQ(report.streamer, nullptr);
    }
    // Text that is not UTF-8 fails the read of its rows.
    models::Reporter report = engine()->execute_query("SELECT x FROM t");
    ASSERT_EQ(report.error, "");
    try {
        (void)report.plain_data();
        FAIL() << "no error";
    } catch (const sqlite::OperationalError& error) {
        EXPECT_THAT(std::string(error.what()), HasSubstr("Could not decode to UTF-8 column 'x'"));
    }
}

// Free SQL on a SQLite file writes nothing by any spelling: the statement check reads what
// SQLite skips as blanks, and SQLite itself refuses what it compiles into a write, attaching,
// extension loading and pragmas that change anything.
TEST_F(SqliteEngine, FreeSqlWritesNothingByAnySpelling) {
    run(db_file(), {"CREATE TABLE t (x)", "INSERT INTO t VALUES (1)"});
    const fs::path salt = work() / "salt.txt";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the first attempt to overwrite it.
    std::ofstream(salt) << "salt";
    const fs::path key = work() / "export_key.txt";
    const std::string writes[] = {
        "VACUUM INTO '" + salt.string() + "'",
        "ATTACH '" + key.string() + "' AS k",
        "INSERT INTO t VALUES (2)",
        "DELETE FROM t",
        "CREATE TEMP TABLE z (a)",
        "PRAGMA user_version = 5",
        "PRAGMA journal_mode = WAL",
        "PRAGMA writable_schema = ON",
        "SELECT load_extension('" + key.string() + "')",
    };
    // Prefixes that may hide the first keyword from a text check: byte order marks, a no-break
    // space, a line separator, both kinds of comment and a harmless statement in front. The empty
    // one tests the bare statement.
    const std::string spellings[] = {"",         "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF",
                                     "\xC2\xA0", "\xE2\x80\xA8", "/* x */ ",
                                     "-- x\n",   "SELECT 1; "};
    for (const std::string& write : writes) {
        for (const std::string& spelling : spellings) {
            // Nine writes under eight spellings give 72 runs. Any error will do, since the refusal
            // may come from the text check or from SQLite.
            EXPECT_NE(engine()->execute_query(spelling + write).error, "") << spelling << write;
        }
        // The driver refuses them by itself, whatever the text check lets through.
        const auto cursor = open_sqlite(db_file())->cursor();
        EXPECT_THROW(cursor->execute(write, nullptr), sqlite::Error) << write;
    }
    std::string salt_text;
    std::getline(std::ifstream(salt), salt_text);
    // Error texts alone do not prove that nothing was written, so the traces are checked as well:
    // the old file keeps its content, and the attach target was not created.
    EXPECT_EQ(salt_text, "salt");
    EXPECT_FALSE(fs::exists(key));
    // A separate connection reads the database file afterwards: one row left, and user_version and
    // journal_mode still at SQLite's defaults.
    auto check = sqlite::SqliteConnection::open(db_file());
    EXPECT_EQ(check.run("SELECT count(*) FROM t").rows.at(0).at(0), 1);
    EXPECT_EQ(check.run("PRAGMA user_version").rows.at(0).at(0), 0);
    EXPECT_EQ(check.run("PRAGMA journal_mode").rows.at(0).at(0), "delete");
    // Reads and the pragmas that report run as before.
    for (const char* read :
         {"SELECT x FROM t", "PRAGMA table_info(t)", "SELECT name FROM pragma_table_info('t')",
          "PRAGMA user_version", "\xEF\xBB\xBFSELECT 1", "PRAGMA integrity_check"}) {
        EXPECT_EQ(engine()->execute_query(read).error, "") << read;
    }
    const std::optional<core::Rows> fields = engine()->get_fields(false, "t");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->size(), 1U);
}

TEST_F(SqliteEngine, TheServiceFilesAreNotOpened) {
    run(db_file(), {"CREATE TABLE t (x)"});
    fs::create_directories(data_folder());
    const std::string state = (data_folder() / "state.db").string();
    // Makes state.db a proper database with a table. The refusal below therefore depends on which
    // file it is and not on a failure to open it.
    run(state, {"CREATE TABLE auth_data (content)"});
    try {
        engine({{"database", state}})->open();
        FAIL() << "opened";
    } catch (const util::PathRefused& error) {
        // PathRefused carries status 403, unlike the 400 of a file that is missing.
        EXPECT_EQ(error.status_code(), 403);
    }
    // This exception passes through execute_query, while a missing file ends up in the report.
    // Callers that rely on report.error alone will not see the refusal.
    EXPECT_THROW((void)engine({{"database", state}})->execute_query("SELECT 1"), util::PathRefused);
    // Free SQL cannot reach it either: the reader runs read statements only.
    EXPECT_EQ(engine()->execute_query("ATTACH '" + state + "' AS s").error,
              "Unexpected exception in code: ATTACH statements are not valid 'read' queries");
}

TEST_F(SqliteEngine, AnAttachedCredentialIsIgnored) {
    // The file has to exist first, since a missing one would fail the check for a reason that has
    // nothing to do with the credential.
    run(db_file(), {"CREATE TABLE t (x)"});
    models::AuthDataItem item;
    item.auth_type = "basic";
    item.content = util::JsonObject{{"user_name", "u"}, {"password", "p"}};
    // The credential is passed by copy, so the same item can serve the second engine below. A file
    // needs no login, and both the check and the listing have to work as they do without one.
    auto conn = engine({{"database", db_file()}}, item);
    EXPECT_EQ(conn->check(), Json({{"status", "ok"}}));
    EXPECT_THAT(test::texts(engine({{"database", db_file()}}, item)->get_tables(false)),
                ElementsAre("t"));
}

}  // namespace
}  // namespace vexa::sqlengines
