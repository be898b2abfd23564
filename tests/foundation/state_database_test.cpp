/*
 * Drives a SQLite store through real database files and checks what ends up on disk, in the log
 * and in the raised errors. The fixture sets up a data folder and a debug log, then tests either
 * go through `init_settings` and `init_state_db` or build a `StateDB` directly on the file. Writes
 * made through the instance are often checked through a second `SqliteConnection`, which sees
 * committed data only. The later tests cover where transactions begin and end, which connection a
 * scope gets, and what happens to connections and kept values when the file changes under them.
 */
#include "state_database.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "compat.hpp"
#include "logger_conf.hpp"
#include "support/foundation_env.hpp"
#include "vexa_config.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using sqlite::SqliteConnection;

// Fixture that gives each test a data folder and a log file it can read back. The debug level
// matters, because several tests look for DEBUG lines.
class StateDatabase : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        setup_data_directory();
        init_logging(work() / "log.txt", "debug");
    }
    void TearDown() override {
        // Logging moves to another file, at error level, before the base class tears down, so
        // nothing logged from here on goes to the file that `log()` reads.
        init_logging(temp_ / "after.log", "error");
        FoundationTest::TearDown();
    }

    fs::path db_file() const { return data_folder() / "state.db"; }
    // Reads the whole log afresh on each call, so a check that a text is absent covers everything
    // logged since `SetUp`.
    std::string log() const { return read_file(work() / "log.txt"); }

    //! A database file made outside StateDB, with the given stored version.
    void make_file(int version) {
        SqliteConnection conn = SqliteConnection::open(db_file());
        conn.run("CREATE TABLE items (item_id INTEGER PRIMARY KEY, name TEXT, note TEXT)");
        conn.run("INSERT INTO items (name, note) VALUES ('first', 'kept')");
        conn.run("PRAGMA user_version = " + std::to_string(version));
        // The INSERT opened a transaction that also holds the version change. Without this commit
        // both would be lost when the connection closes.
        conn.commit();
    }

    // Reads the version through a fresh connection, so the answer comes from the file and not from
    // a value an instance remembers.
    static Json stored_version(const fs::path& file) {
        SqliteConnection conn = SqliteConnection::open(file);
        return conn.run("PRAGMA user_version").rows.at(0).at(0);
    }

    // Opens a store that has an `items` table. Unlike the table in `make_file`, `name` is UNIQUE
    // here, and the scope tests use that to make a second insert of the same name fail.
    static StateDB items_db(const fs::path& file) {
        StateDB db(file);
        db.exec(
            "CREATE TABLE IF NOT EXISTS items (item_id INTEGER PRIMARY KEY, name TEXT UNIQUE, "
            "note TEXT)");
        return db;
    }
};

TEST_F(StateDatabase, ANewFileIsCreatedInWalModeAtTheCurrentVersion) {
    init_settings();
    init_state_db();
    const auto db = state_db();
    EXPECT_EQ(db->get_full_db_path(), db_file());
    EXPECT_EQ(db->user_version(), 2);
    // Checked apart from `user_version()`, because an instance can report a different number from
    // the one in the file, as the next test shows.
    EXPECT_EQ(stored_version(db_file()), 2);
    EXPECT_EQ(db->get_single_value("PRAGMA journal_mode"), "wal");
    const std::string text = log();
    EXPECT_NE(text.find("INFO - state database path " + db_file().string() + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("DEBUG - creating new state database\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG - database version: 2\n"), std::string::npos);
}

// A file that already exists is not treated as new, even at zero bytes: it reports version 0 and
// gets no creation message.
TEST_F(StateDatabase, ExistingFilesKeepTheirVersion) {
    const struct {
        const char* what;
        int stored;  // -1: an empty file
        int expected;
    } cases[] = {{"empty file", -1, 0}, {"older", 1, 1}, {"newer", 5, 5}, {"current", 2, 2}};
    for (const auto& c : cases) {
        fs::remove(db_file());
        if (c.stored < 0) {
            write_file(db_file(), "");
        } else {
            make_file(c.stored);
        }
        const StateDB db(db_file());
        EXPECT_EQ(db.user_version(), c.expected) << c.what;
        EXPECT_EQ(db.get_single_value("PRAGMA journal_mode"), "wal") << c.what;
        // The update writes 2 to the file whatever was there, so 1 goes up and 5 comes down.
        // `user_version()` still answers with the version found at opening: for the older file it
        // stays 1 while the file says 2.
        db.update_user_version();
        EXPECT_EQ(stored_version(db_file()), 2) << c.what;
        EXPECT_EQ(db.user_version(), c.expected) << c.what;
    }
    EXPECT_EQ(log().find("creating new state database"), std::string::npos);
}

TEST_F(StateDatabase, AFileThatIsNoDatabaseFailsUnlogged) {
    // Long enough to hold a full SQLite header, but with the wrong bytes in it. SQLite does not
    // look at the header until a statement needs the file, so this is a different failure from a
    // path that cannot be opened.
    write_file(db_file(), std::string(4096, 'x'));
    try {
        StateDB db(db_file());
        FAIL() << "opened";
    } catch (const sqlite::DatabaseError& e) {
        EXPECT_EQ(e.type_name(), "DatabaseError");
        EXPECT_EQ(std::string(e.what()), "file is not a database");
    }
    EXPECT_EQ(log().find("ERROR"), std::string::npos);
}

TEST_F(StateDatabase, AFileThatCannotBeOpenedIsLoggedAndRaised) {
    try {
        // SQLite creates a missing file but not a missing folder, so the open itself fails. This
        // failure is logged as well as raised, with the same tuple-like text in both places.
        StateDB db(work() / "missing" / "state.db");
        FAIL() << "opened";
    } catch (const sqlite::OperationalError& e) {
        EXPECT_EQ(e.args_text(), "('unable to open database file',)");
    }
    EXPECT_NE(log().find("ERROR - ('unable to open database file',)\n"), std::string::npos);
}

// The copy is named after the version it holds, here 1. An existing backup of that version counts
// as done, so a second call leaves it alone.
TEST_F(StateDatabase, BackupCopiesAnOlderFileOnceAndKeepsIt) {
    make_file(1);
    const StateDB db(db_file());
    db.backup();
    const fs::path backup = data_folder() / "backup_1.db";
    ASSERT_TRUE(fs::exists(backup));
    // No file under the partial name may remain once the backup is complete.
    EXPECT_FALSE(fs::exists(data_folder() / "backup_1.db.partial"));
    EXPECT_EQ(stored_version(backup), 1);
    EXPECT_NE(log().find("INFO - backing up state database to " + backup.string() + "\n"),
              std::string::npos);
    EXPECT_NE(log().find("INFO - backing complete\n"), std::string::npos);

    // A failed upgrade leaves the file half changed and still below the current version: the
    // next start must not copy it over the good backup.
    db.exec("UPDATE items SET note = 'half upgraded'");
    db.backup();
    // Read from the backup itself: "kept" is the note `make_file` stored, while a second copy
    // would have brought "half upgraded".
    SqliteConnection reader = SqliteConnection::open(backup);
    EXPECT_EQ(reader.run("SELECT note FROM items").rows.at(0).at(0), "kept");
}

TEST_F(StateDatabase, StatementOperations) {
    const StateDB db = items_db(db_file());
    EXPECT_EQ(db.add_record("items", {{"name", "a"}, {"note", nullptr}}, "item_id"), 1);
    EXPECT_EQ(db.add_record("items", {{"name", "b"}, {"note", "n"}}), 1);  // without id: 1
    // The id 3 shows that the row before it did get id 2. The 1 returned there, with no id column
    // named, is not a row id.
    EXPECT_EQ(db.add_record("items", {{"name", "c"}, {"note", "x"}}, "item_id"), 3);

    EXPECT_EQ(db.execute("SELECT * FROM items WHERE item_id = :id", {{"id", 1}}),
              (std::vector<Json>{Json{{"item_id", 1}, {"name", "a"}, {"note", nullptr}}}));
    // `execute` gives one object per row keyed by column name, while `execute_raw` gives plain
    // values in column order.
    EXPECT_EQ(db.execute_raw("SELECT name, item_id FROM items ORDER BY item_id"),
              (std::vector<std::vector<Json>>{{"a", 1}, {"b", 2}, {"c", 3}}));
    EXPECT_TRUE(db.execute("UPDATE items SET note = 'y' WHERE name = 'nobody'").empty());
    EXPECT_TRUE(db.execute("DELETE FROM items WHERE item_id = 99").empty());

    // Two columns of one name: the later value under that name, in the first one's place.
    const auto rows =
        db.execute("SELECT name AS v, item_id, note AS v FROM items WHERE item_id = 2");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dump(), R"({"v":"n","item_id":2})");

    EXPECT_EQ(db.get_single_value("SELECT name FROM items WHERE item_id = 3"), "c");
    // Null has three sources here: no matching row, a NULL in the column, and a statement that
    // yields no rows. A caller cannot tell them apart from the result.
    EXPECT_TRUE(db.get_single_value("SELECT name FROM items WHERE item_id = 99").is_null());
    EXPECT_TRUE(db.get_single_value("SELECT note FROM items WHERE item_id = 1").is_null());
    EXPECT_TRUE(db.get_single_value("UPDATE items SET note = note").is_null());
}

TEST_F(StateDatabase, ValuesByStorageClass) {
    const StateDB db = items_db(db_file());
    // The columns have no declared type, so SQLite applies no conversion and each value comes back
    // in the class it was bound with.
    db.exec("CREATE TABLE v (a, b, c, d, e)");
    const Json blob = Json::binary({0, 1, 255});
    // A name the statement does not use, such as `unused`, is ignored. The opposite case, a
    // placeholder without a value, is an error.
    db.exec("INSERT INTO v VALUES (:a, :b, :c, :d, :e)",
            {{"a", true}, {"b", 2.5}, {"c", "текст"}, {"d", blob}, {"e", nullptr}, {"unused", 1}});
    const auto row = db.execute_raw("SELECT a, b, c, d, e, typeof(a) FROM v").at(0);
    // `true` is stored as the integer 1, which `typeof` confirms, so a boolean does not come back
    // as one.
    EXPECT_EQ(row, (std::vector<Json>{1, 2.5, "текст", blob, nullptr, "integer"}));
}

TEST_F(StateDatabase, RefusedStatementsAndBindings) {
    const StateDB db = items_db(db_file());
    // Null parameters and an empty object are different inputs: null means no bindings, so the
    // count is reported as wrong, while an empty object means named bindings, so the missing name
    // is reported. The overflow case is 2^64 - 1, above the signed 64-bit maximum of
    // 9223372036854775807. In the last case the names differ, so it is the repeated `item_id` that
    // fails.
    const struct {
        const char* sql;
        Json params;
        const char* type;
        const char* text;
    } cases[] = {
        {"SELECT 1; SELECT 2", nullptr, "ProgrammingError",
         "You can only execute one statement at a time."},
        {"SELECT :x", Json::object(), "ProgrammingError",
         "You did not supply a value for binding parameter :x."},
        {"SELECT :x", nullptr, "ProgrammingError",
         "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
         "supplied."},
        {"SELECT ?", Json{{"x", 1}}, "ProgrammingError",
         "Binding 1 has no name, but you supplied a dictionary (which has only names)."},
        {"SELECT :x", Json{{"x", Json::array({1})}}, "InterfaceError",
         "Error binding parameter :x - probably unsupported type."},
        {"SELECT :x", Json{{"x", 18446744073709551615ull}}, "OverflowError",
         "Python int too large to convert to SQLite INTEGER"},
        {"SELEC 1", nullptr, "OperationalError", "near \"SELEC\": syntax error"},
        {"SELECT * FROM nowhere", nullptr, "OperationalError", "no such table: nowhere"},
        {"INSERT INTO items (item_id, name) VALUES (1, 'a'), (1, 'b')", nullptr, "IntegrityError",
         "UNIQUE constraint failed: items.item_id"},
    };
    for (const auto& c : cases) {
        try {
            db.exec(c.sql, c.params);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "ran: " << c.sql;
        } catch (const util::Error& e) {
            // The catch takes the common base class, so the kind of error is told apart by its
            // type name.
            EXPECT_EQ(e.type_name(), c.type) << c.sql;
            EXPECT_EQ(std::string(e.what()), c.text) << c.sql;
        }
    }
    // A comment after the one statement is no second statement.
    EXPECT_EQ(db.get_single_value("SELECT 7; -- the answer\n /* end */"), 7);
    // Statement errors are not logged by the store.
    EXPECT_EQ(log().find("ERROR"), std::string::npos);
}

TEST_F(StateDatabase, UpdateRecordSkipsNullFields) {
    const StateDB db = items_db(db_file());
    const std::int64_t id = db.add_record("items", {{"name", "a"}, {"note", "old"}}, "item_id");
    // A null field is left out of the statement, so "old" survives. It follows that
    // `update_record` cannot set a column to NULL.
    db.update_record("items", {{"name", "renamed"}, {"note", nullptr}}, "item_id", id);
    EXPECT_EQ(db.execute_raw("SELECT name, note FROM items").at(0),
              (std::vector<Json>{"renamed", "old"}));
    // A key named like the id's placeholder does not clash with it.
    db.exec("ALTER TABLE items ADD COLUMN id_value INTEGER");
    // The placeholder for the id is normally `id_value`, the same as this key. If both shared it,
    // one value would be bound to the new column and to the WHERE clause alike.
    db.update_record("items", {{"id_value", 42}}, "item_id", id);
    EXPECT_EQ(db.get_single_value("SELECT id_value FROM items"), 42);

    // With every field null, or none given, the SET list is empty and SQLite rejects the
    // statement. Such a call is an error and not a silent no-op.
    for (const Json& record : {Json{{"name", nullptr}}, Json::object()}) {
        EXPECT_THROW(db.update_record("items", record, "item_id", id), sqlite::OperationalError)
            << record.dump();
    }
    EXPECT_NE(log().find("DEBUG - call StateDB.update_record\n"), std::string::npos);
    // The logged arguments are the record as passed in, so the null `note` appears as None
    // although the statement skips it.
    EXPECT_NE(log().find("DEBUG - (<state_database.StateDB object>,\n 'items',\n {'name': "
                         "'renamed', 'note': None},\n 'item_id',\n 1)\n"),
              std::string::npos);
    EXPECT_NE(log().find("DEBUG - exit StateDB.update_record\n"), std::string::npos);
}

TEST_F(StateDatabase, InsertStatementTexts) {
    const Json record = {{"name", "q"}, {"query", "SELECT 1"}};
    EXPECT_EQ(StateDB::insert_statement("queries", record, "query_id"),
              "INSERT INTO queries (name, query) VALUES(:name, :query ) RETURNING query_id;");
    EXPECT_EQ(StateDB::insert_statement("queries", record, std::nullopt),
              "INSERT INTO queries (name, query) VALUES(:name, :query )");
    // Returns the statement together with the placeholder name chosen for the id, which the caller
    // needs to bind it. The null `doc` is absent from the SET list.
    EXPECT_EQ(StateDB::update_statement("queries", {{"name", "q"}, {"doc", nullptr}, {"query", 1}},
                                        "query_id"),
              std::make_pair(std::string("UPDATE queries SET name = :name, query = :query WHERE "
                                         "query_id = :id_value;"),
                             std::string("id_value")));
    // An underscore is put in front until the name is free: `id_value` and `_id_value` are both
    // keys of the record, so the id is bound as `__id_value`.
    EXPECT_EQ(StateDB::update_statement("t", {{"id_value", 1}, {"_id_value", 2}}, "id").first,
              "UPDATE t SET id_value = :id_value, _id_value = :_id_value WHERE id = :__id_value;");
    const StateDB db = items_db(db_file());
    EXPECT_THROW(db.add_record("items", Json::object(), "item_id"), sqlite::OperationalError);
}

TEST_F(StateDatabase, AScopeCommitsWhatCameBeforeAFailure) {
    const StateDB db = items_db(db_file());
    // A plain `connection` scope commits even when its callback throws. The first insert therefore
    // stays, and the caller still gets the error from the second. Work that must not be left half
    // done belongs in `transaction`.
    EXPECT_THROW(db.connection([](SqliteConnection& conn) {
        StateDB::bulk_add_record(conn, "items", {{"name", "kept"}}, "item_id");
        StateDB::bulk_add_record(conn, "items", {{"name", "kept"}}, "item_id");  // unique name
    }),
                 sqlite::IntegrityError);
    EXPECT_EQ(db.execute_raw("SELECT name FROM items"), (std::vector<std::vector<Json>>{{"kept"}}));
}

TEST_F(StateDatabase, ATransactionScopeWritesAllOrNothing) {
    const StateDB db = items_db(db_file());
    // The scope's reads see its own writes; a failure takes every one of them back.
    EXPECT_THROW(db.transaction([](SqliteConnection& conn) {
        StateDB::bulk_add_record(conn, "items", {{"name", "gone"}}, "item_id");
        conn.run("UPDATE items SET note = 'changed'", nullptr, 0);
        // The count is 1 because the scope reads through the connection that made the insert,
        // before anything is committed.
        EXPECT_EQ(conn.execute("SELECT count(*) AS n FROM items").at(0).at("n"), 1);
        StateDB::bulk_add_record(conn, "items", {{"name", "gone"}}, "item_id");  // unique name
    }),
                 sqlite::IntegrityError);
    EXPECT_TRUE(db.execute_raw("SELECT name FROM items").empty());
    // The callback's return value is passed through to the caller. The id is 1 again because the
    // rolled-back row left the table empty and the key is not AUTOINCREMENT.
    const std::int64_t id = db.transaction([](SqliteConnection& conn) {
        return StateDB::bulk_add_record(conn, "items", {{"name", "kept"}}, "item_id");
    });
    EXPECT_EQ(id, 1);
    EXPECT_EQ(db.execute_raw("SELECT name FROM items"), (std::vector<std::vector<Json>>{{"kept"}}));
}

TEST_F(StateDatabase, TheTransactionOpensAtTheFirstDataChange) {
    const StateDB db(db_file());
    // Called inside an open scope, `execute` runs on a connection other than the scope's own, so
    // it finds a table only once its creation is committed.
    auto visible_elsewhere = [&](const char* table) {
        return !db.execute("SELECT name FROM sqlite_master WHERE name = :t", {{"t", table}})
                    .empty();
    };
    db.connection([&](SqliteConnection& conn) {
        conn.run("CREATE TABLE before_change (x)");
        EXPECT_FALSE(conn.in_transaction());
        EXPECT_TRUE(visible_elsewhere("before_change"));  // committed on its own
        // Leading blanks and lower case do not hide the INSERT: the transaction is opened all the
        // same.
        conn.run("  insert INTO before_change VALUES (1)");
        EXPECT_TRUE(conn.in_transaction());
        conn.run("CREATE TABLE after_change (x)");
        // Creating a table neither commits nor leaves a transaction that is already open, so it
        // waits for the end of the scope.
        EXPECT_FALSE(visible_elsewhere("after_change"));  // inside the open transaction
    });
    EXPECT_TRUE(visible_elsewhere("after_change"));
    // A statement that opens with a comment is no data change to the implicit transaction.
    db.connection([&](SqliteConnection& conn) {
        conn.run("-- note\nINSERT INTO before_change VALUES (2)");
        // The insert still runs, but in SQLite's autocommit mode, so it is permanent at once and a
        // later rollback could not undo it.
        EXPECT_FALSE(conn.in_transaction());
    });
}

TEST_F(StateDatabase, AFailedCommitIsNotCarriedIntoTheNextScope) {
    const StateDB db = items_db(db_file());
    db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    db.exec(
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY "
        "DEFERRED)");
    // A deferred constraint fails at the commit, which leaves the transaction open.
    EXPECT_THROW(db.connection([](SqliteConnection& conn) {
        // Must come before the insert: SQLite ignores this setting while a transaction is open,
        // and the insert opens one.
        conn.run("PRAGMA foreign_keys = ON");
        // No parent 99 exists, but the deferred check lets the insert pass. The error comes from
        // the commit at the end of the scope.
        conn.run("INSERT INTO child VALUES (99)");
    }),
                 sqlite::IntegrityError);
    // The next scopes on this thread start clean and commit what they change.
    db.exec("INSERT INTO parent VALUES (1)");
    db.connection([](SqliteConnection& conn) { EXPECT_FALSE(conn.in_transaction()); });
    SqliteConnection reader = SqliteConnection::open(db_file());
    EXPECT_EQ(reader.run("SELECT count(*) FROM parent").rows.at(0).at(0), 1);
    // The orphan row was rolled back. Had the failed transaction stayed open on a reused
    // connection, the parent row would have joined it and failed at the same commit.
    EXPECT_EQ(reader.run("SELECT count(*) FROM child").rows.at(0).at(0), 0);
}

TEST_F(StateDatabase, ScopesNeverShareAConnection) {
    const StateDB db = items_db(db_file());
    std::mutex mutex;
    // Handles of the connections that some scope is using right now. A failed insert into the set
    // means two live scopes hold the same connection.
    std::set<sqlite3*> in_use;  // guarded by mutex
    std::atomic<int> shared{0};
    auto enter = [&](SqliteConnection& conn) {
        std::scoped_lock lock(mutex);
        if (!in_use.insert(conn.handle()).second) ++shared;
    };
    auto leave = [&](SqliteConnection& conn) {
        std::scoped_lock lock(mutex);
        in_use.erase(conn.handle());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                db.connection([&](SqliteConnection& conn) {
                    enter(conn);
                    // Names such as "3/17" are unique across threads and rounds, so the UNIQUE
                    // constraint cannot fail here.
                    StateDB::bulk_add_record(
                        conn, "items",
                        {{"name", std::to_string(t) + "/" + std::to_string(i)}, {"note", nullptr}});
                    // A scope inside a scope has a connection of its own.
                    db.connection([&](SqliteConnection& inner) {
                        enter(inner);
                        // The inner scope only reads. In WAL mode a reader can run beside the
                        // outer scope's uncommitted insert, whereas a second writer would have to
                        // wait for a transaction that cannot end before the inner scope does.
                        inner.run("SELECT count(*) FROM items");
                        leave(inner);
                    });
                    // Gives other threads a chance to run while this scope still holds its
                    // connection, which makes an overlap more likely.
                    std::this_thread::yield();
                    // Done inside the scope, while the connection is still held. If it were done
                    // afterwards, another thread could receive the same handle first and be
                    // counted as sharing it.
                    leave(conn);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared, 0);
    // 8 threads times 50 rounds: each outer scope committed its row.
    EXPECT_EQ(db.get_single_value("SELECT count(*) FROM items"), 400);
}

TEST_F(StateDatabase, AReplacedFileIsNotReadThroughAnOldConnection) {
    const StateDB db = items_db(db_file());
    db.exec("INSERT INTO items (name) VALUES ('old file')");
    // The data folder made anew while the instance lives: the file and its side files go, and
    // another database takes the path.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file().string() + suffix);
    {
        SqliteConnection other = SqliteConnection::open(db_file());
        other.run("CREATE TABLE items (name TEXT)");
        other.run("INSERT INTO items VALUES ('new file')");
        other.commit();
    }
    // The same instance must notice that the path now leads to another file. A connection kept
    // from before would still reach the deleted one and answer "old file".
    EXPECT_EQ(db.execute_raw("SELECT name FROM items"),
              (std::vector<std::vector<Json>>{{"new file"}}));
    // One value without a column list fits the new one-column table but not the old three-column
    // one, so the insert also depends on using the new file.
    db.exec("INSERT INTO items VALUES ('written later')");
    SqliteConnection reader = SqliteConnection::open(db_file());
    EXPECT_EQ(reader.run("SELECT count(*) FROM items").rows.at(0).at(0), 2);
}

TEST_F(StateDatabase, AnInstanceThatGoesAfterItsFileWasMadeAnewLeavesTheNewFileWhole) {
    // Held by pointer so that the test decides when this instance, and its connections with it,
    // goes away.
    auto old = std::make_unique<StateDB>(db_file());
    old->exec("CREATE TABLE old_table (x)");
    // The old instance still has the deleted files open. When the last connection to a WAL
    // database closes, SQLite normally deletes the log by its path, and that path will belong to
    // the new file.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file().string() + suffix);
    const StateDB fresh(db_file());
    fresh.exec("CREATE TABLE new_table (x)");
    fresh.exec("INSERT INTO new_table VALUES (1)");
    // The old instance's connections close; the new file's write-ahead log, which holds the
    // new table, stays.
    old.reset();
    // If the log had been removed, the table or its row would be missing here.
    SqliteConnection reader = SqliteConnection::open(db_file());
    EXPECT_EQ(reader.run("SELECT count(*) FROM new_table").rows.at(0).at(0), 1);
}

TEST_F(StateDatabase, AKeptStatementSeesTheSchemaAsItIsNow) {
    const StateDB db = items_db(db_file());
    db.exec("INSERT INTO items (name) VALUES ('a')");
    EXPECT_EQ(db.execute("SELECT * FROM items").at(0).size(), 3u);
    {
        SqliteConnection other = SqliteConnection::open(db_file());
        // No commit is needed: a schema change outside a transaction takes effect at once.
        other.run("ALTER TABLE items ADD COLUMN added TEXT DEFAULT 'x'");
    }
    // The same text as the query above, so a statement prepared earlier may be reused. It must
    // still return the fourth column, with the default filled in for the row that was already
    // there.
    const auto rows = db.execute("SELECT * FROM items");
    EXPECT_EQ(rows.at(0).dump(), R"({"item_id":1,"name":"a","note":null,"added":"x"})");
}

TEST_F(StateDatabase, TheChangeMarkMovesWithEveryCommitToTheFile) {
    const StateDB db = items_db(db_file());
    SqliteConnection watched = SqliteConnection::open(db_file());
    SqliteConnection other = SqliteConnection::open(db_file());
    // The cases run in order on the same file and build on one another: the table `more` is made
    // by one case and dropped by the next.
    struct Case {
        const char* what;
        std::function<void()> run;
        bool changes;
    } cases[] = {
        {"reads",
         [&] {
             watched.run("SELECT * FROM items");
             other.run("SELECT 1");
         },
         false},
        {"a change of its own",
         [&] {
             watched.run("INSERT INTO items (name) VALUES ('a')");
             watched.commit();
         },
         true},
        {"a change of another connection",
         [&] {
             other.run("INSERT INTO items (name) VALUES ('b')");
             other.commit();
         },
         true},
        {"a scope of the instance", [&] { db.exec("DELETE FROM items WHERE name = 'a'"); }, true},
        {"a table made by another connection", [&] { other.run("CREATE TABLE more (x)"); }, true},
        {"a table dropped by itself", [&] { watched.run("DROP TABLE more"); }, true},
        {"a change rolled back",
         [&] {
             other.run("DELETE FROM items");
             other.rollback();
         },
         false},
        {"an own change rolled back",
         [&] {
             watched.run("DELETE FROM items");
             watched.rollback();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mark is always taken from `watched`, whichever connection does the writing. It must
        // move for a commit from any of the three sources and stay put for reads and rollbacks.
        const sqlite::ChangeMark before = watched.change_mark();
        c.run();
        EXPECT_EQ(watched.change_mark() != before, c.changes);
    }
}

TEST_F(StateDatabase, AValueKeptWithAConnectionIsAnsweredForItsMarkOnly) {
    const StateDB db = items_db(db_file());
    SqliteConnection conn = SqliteConnection::open(db_file());
    // The addresses serve as keys, not the values: both chars are zero, yet the two tags are
    // separate keys.
    static constexpr char tag = 0, other_tag = 0;
    const sqlite::ChangeMark mark = conn.change_mark();
    EXPECT_EQ(conn.kept<std::string>(&tag, mark), nullptr);
    conn.keep(&tag, mark, std::make_shared<const std::string>("built"));
    ASSERT_NE(conn.kept<std::string>(&tag, mark), nullptr);
    // The mark is read again here. Nothing was committed in between, so it still equals the first
    // one and the value is found.
    EXPECT_EQ(*conn.kept<std::string>(&tag, conn.change_mark()), "built");
    EXPECT_EQ(conn.kept<std::string>(&other_tag, mark), nullptr);

    db.exec("INSERT INTO items (name) VALUES ('a')");
    const sqlite::ChangeMark later = conn.change_mark();
    // The insert came through another connection, but it moved this one's mark, so the value built
    // for the earlier state is no longer given out.
    EXPECT_EQ(conn.kept<std::string>(&tag, later), nullptr);
    conn.keep(&tag, later, std::make_shared<const std::string>("built again"));
    EXPECT_EQ(*conn.kept<std::string>(&tag, later), "built again");
    // Keeping a value under the same tag replaces the earlier one, and the old mark finds nothing.
    EXPECT_EQ(conn.kept<std::string>(&tag, mark), nullptr);

    // What a connection kept goes with it.
    SqliteConnection moved = std::move(conn);
    EXPECT_EQ(*moved.kept<std::string>(&tag, later), "built again");
    moved.close();
    // After closing, a lookup quietly finds nothing, while asking for the mark throws.
    EXPECT_EQ(moved.kept<std::string>(&tag, later), nullptr);
    EXPECT_THROW((void)moved.change_mark(), sqlite::ProgrammingError);
}

TEST_F(StateDatabase, SqliteKeepsNoMemoryStatistics) {
    const StateDB db = items_db(db_file());
    db.exec("INSERT INTO items (name) VALUES ('a')");
    // Kept, the statistics would count what the open connections hold.
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(StateDatabase, EscapeQuotesTextsOnly) {
    // Text is put in single quotes with inner quotes doubled, so an empty text becomes a pair of
    // quotes. Other values stay bare, and a boolean is written as True with a capital.
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {nullptr, "null"}, {5, "5"}, {2.5, "2.5"}, {"it's", "'it''s'"}, {"", "''"}, {true, "True"},
    };
    for (const auto& c : cases) EXPECT_EQ(StateDB::escape(c.value), c.text) << c.value.dump();
}

TEST_F(StateDatabase, TheInstanceFollowsTheSetting) {
    // Must be written before `init_settings`, since the path is taken from the settings by the
    // time the store is made.
    write_file(work() / "default_settings.json",
               Json{{"state_db", (work() / "elsewhere.db").string()}}.dump());
    // Keeps anything printed while the settings load out of the test output. The captured text is
    // dropped.
    testing::internal::CaptureStdout();
    init_settings();
    (void)testing::internal::GetCapturedStdout();
    init_state_db();
    EXPECT_EQ(state_db()->get_full_db_path(), work() / "elsewhere.db");
    EXPECT_TRUE(fs::exists(work() / "elsewhere.db"));
}

}  // namespace
}  // namespace vexa
