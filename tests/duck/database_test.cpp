// Opening databases through the instance cache: named in-memory databases, read-only files,
// the one-spelling-per-file rule and the start-up settings.

#include "duck/database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "duck/connection.hpp"
#include "duck/error.hpp"
#include "duck/test_helpers.hpp"
#include "support/temp_dir.hpp"

namespace vexa::duck {
namespace {

// Runs the test inside a temporary folder, so that files created relative to the working folder
// can be seen (and are cleaned up).
class InTempFolder : public ::testing::Test {
  protected:
    // The old working folder is remembered in the initialiser list, before the body switches to
    // the temporary one.
    InTempFolder() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    // The destructor body runs before the members are destroyed, so the process has left the
    // temporary folder by the time `folder_` goes away.
    ~InTempFolder() override { std::filesystem::current_path(previous_); }

    // Lists the names directly inside the folder, in no particular order. The tests compare the
    // result only with an empty list, so the order does not matter to them.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    vexa::test::TempDir folder_;
    std::filesystem::path previous_;
};

using test::contains;
using test::count;
using test::error_of;
using test::first_text;

using DatabaseTest = InTempFolder;

TEST_F(DatabaseTest, NamedMemoryDatabaseIsSharedByNameAndLeavesNoFile) {
    {
        // Both handles are held together, so the second open finds the first one's database still
        // alive under that name.
        auto first = open_database(":memory:shared_by_name");
        auto second = open_database(":memory:shared_by_name");
        EXPECT_EQ(first->path(), ":memory:shared_by_name");
        Connection writer(first);
        Connection reader(second);
        // From here on the two connections alone own the database. The table written through one
        // and counted through the other shows that they share it.
        first.reset();
        second.reset();  // the connections keep the database open
        writer.execute("CREATE TABLE t AS SELECT * FROM range(10) r(i)");
        EXPECT_EQ(count(reader, "t"), 10);
        writer.execute("INSERT INTO t VALUES (10)");
        EXPECT_EQ(count(reader, "t"), 11);
        EXPECT_EQ(files(), std::vector<std::string>{});
    }
    // The last handle has closed: the name now starts an empty database.
    Connection again(open_database(":memory:shared_by_name"));
    // The missing table shows that nothing outlives the last owner: the name is the same, but the
    // database behind it is new.
    EXPECT_TRUE(contains(error_of([&] { again.execute("SELECT * FROM t"); }),
                         "Table with name t does not exist"));
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(DatabaseTest, UnnamedMemoryDatabasesArePrivate) {
    // An empty path acts like `:memory:`. Two opens of either give separate databases, so a table
    // made through one connection is unknown to the other.
    for (const char* path : {":memory:", ""}) {
        SCOPED_TRACE(path);
        Connection first(open_database(path));
        Connection second(open_database(path));
        first.execute("CREATE TABLE t (i INTEGER)");
        EXPECT_TRUE(contains(error_of([&] { second.execute("SELECT * FROM t"); }),
                             "Table with name t does not exist"));
    }
}

TEST_F(DatabaseTest, ReadOnlyOpenRefusesWrites) {
    {
        // The inner block closes the writer first. While it was open, a read-only open of the same
        // file would be refused for its different configuration.
        Connection connection(open_database("data.duckdb"));
        connection.execute("CREATE TABLE t AS SELECT * FROM range(3) r(i)");
    }
    Config config;
    config.read_only();
    Connection connection(open_database("data.duckdb", config));
    EXPECT_EQ(count(connection, "t"), 3);
    for (const char* sql : {"INSERT INTO t VALUES (4)", "UPDATE t SET i = 0", "DELETE FROM t",
                            "CREATE TABLE u (i INTEGER)", "DROP TABLE t"}) {
        SCOPED_TRACE(sql);
        // error_of runs the statement and hands back the message of its failure. Data changes as
        // well as schema changes must be refused, and the count after the loop confirms that the
        // three rows are still there.
        const std::string message = error_of([&] { connection.execute(sql); });
        EXPECT_TRUE(contains(message, "Invalid Input Error: Cannot execute statement of type"))
            << message;
        EXPECT_TRUE(contains(message, "read-only mode")) << message;
    }
    EXPECT_EQ(count(connection, "t"), 3);
}

TEST_F(DatabaseTest, ReadOnlyOpenOfMissingFileFailsAndCreatesNothing) {
    Config config;
    config.read_only();
    // A read-write open would create the file. A read-only one must fail instead and leave the
    // folder empty.
    const std::string message = error_of([&] { open_database("missing.duckdb", config); });
    EXPECT_TRUE(contains(message, "database does not exist")) << message;
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(DatabaseTest, EverySpellingOfAFileReachesTheSameDatabase) {
    // The folder has to exist for `sub/../data.duckdb` to resolve through the file system.
    std::filesystem::create_directory("sub");
    // The link is made before its target exists; the writer below creates the file it points to.
    // The target is relative, so it is looked up in the link's own folder.
    std::filesystem::create_symlink("data.duckdb", "link.duckdb");
    const std::string absolute = (folder_.path() / "data.duckdb").string();
    // This connection stays open for the whole loop, so each spelling has to find the instance
    // that is already running instead of starting its own.
    Connection writer(open_database("data.duckdb"));
    writer.execute("CREATE TABLE t (i INTEGER)");
    Config read_only;
    read_only.read_only();
    for (const std::string& spelling :
         {std::string("data.duckdb"), std::string("./data.duckdb"), absolute,
          std::string("sub/../data.duckdb"), std::string("link.duckdb")}) {
        SCOPED_TRACE(spelling);
        auto database = open_database(spelling);
        // The path reported is the absolute one with links and `..` resolved, whichever spelling
        // was used to open it.
        EXPECT_EQ(database->path(), absolute);
        Connection connection(database);
        EXPECT_EQ(count(connection, "t"), 0) << "a second instance on the same file";
        // Read-only and read-write cannot be open at once, however the path is written.
        const std::string message = error_of([&] { open_database(spelling, read_only); });
        EXPECT_TRUE(contains(message, "different configuration")) << message;
    }
}

TEST_F(DatabaseTest, ReadWriteOpenFailsWhileTheFileIsOpenReadOnly) {
    { Connection(open_database("data.duckdb")).execute("CREATE TABLE t (i INTEGER)"); }
    Config read_only;
    read_only.read_only();
    auto database = open_database("data.duckdb", read_only);
    // The refusal works in this direction too, and across spellings: the file was opened read-only
    // as `data.duckdb` and is asked for here as `./data.duckdb`.
    const std::string message = error_of([] { open_database("./data.duckdb"); });
    EXPECT_TRUE(contains(message, "different configuration")) << message;
    // The handle is the only owner, so resetting it closes the file and frees it for another
    // configuration.
    database.reset();
    // Once closed, the file opens read-write again.
    Connection(open_database("data.duckdb")).execute("INSERT INTO t VALUES (1)");
}

TEST_F(DatabaseTest, ExtensionsAreNeverInstalledOrLoadedAutomatically) {
    Config config;
    // An ordinary setting is given as well, to show that a caller's own configuration reaches the
    // database without switching the two extension settings back on.
    config.set("threads", "3");
    Connection connection(open_database(":memory:", config));
    for (const char* setting : {"autoinstall_known_extensions", "autoload_known_extensions"}) {
        EXPECT_EQ(first_text(connection,
                             std::string("SELECT current_setting('") + setting + "')::VARCHAR"),
                  "false")
            << setting;
    }
    EXPECT_EQ(first_text(connection, "SELECT current_setting('threads')::VARCHAR"), "3");
    // Built into the library: usable with loading off.
    connection.execute("COPY (SELECT 42 AS answer) TO 'answer.parquet' (FORMAT parquet)");
    // Reading by file name needs the parquet reader, just as the COPY needs the writer. The
    // relative path lands in the fixture's temporary folder.
    EXPECT_EQ(first_text(connection, "SELECT answer::VARCHAR FROM 'answer.parquet'"), "42");
}

// A connection to an in-memory database is closed a moment later by the wrapper's own thread
// (DuckDB's worker threads may still be ending the last query's tasks, which touch what the
// close frees); the database is let go soon after, and nothing waits for it.
TEST(LateCloseTest, TheDatabaseIsLetGoSoonAfterItsLastConnection) {
    // A weak pointer watches the database without keeping it alive; a shared one would stop it
    // from ever being let go.
    std::weak_ptr<Database> watched;
    {
        auto database = open_database(":memory:");
        watched = database;
        // The handle is moved in, so the connection holds the reference and no local copy is left.
        // The query then gives the database some work before the block ends.
        Connection connection(std::move(database));
        EXPECT_EQ(test::first_int(connection, "SELECT count(*) FROM range(100000)"), 100000);
    }
    // The close happens on another thread, so the test polls instead of checking at once. The
    // limit of ten seconds turns a database that is never released into a failure instead of a
    // hang, and the steady clock is not affected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(watched.expired());
}

TEST(ConfigTest, RefusesBadSettings) {
    struct Case {
        std::string_view name;
        std::string_view value;
        std::string message;
    };
    // The extension settings are matched without regard to case and refused for `1` and `TRUE` as
    // well as `true`. In the last case the length 9 is given by hand, because a plain C string
    // would end at the NUL and read as `threads`.
    const Case cases[] = {
        {"threads", "many", "DuckDB rejected the setting threads = 'many'"},
        {"autoinstall_known_extensions", "true", "stays false"},
        {"AUTOLOAD_KNOWN_EXTENSIONS", "1", "stays false"},
        {"autoload_known_extensions", "TRUE", "stays false"},
        {std::string_view("threads\0x", 9), "1", "contains a NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Config config;
        const std::string message = error_of([&] { config.set(c.name, c.value); });
        EXPECT_TRUE(contains(message, c.message)) << message;
    }
    Config config;
    // Setting it to what it already is must be accepted, in any case of letters, so the refusal
    // depends on the value and not just on the name.
    EXPECT_NO_THROW(config.set("autoload_known_extensions", "False"));
    // DuckDB takes unknown names at first and refuses them when the database opens.
    config.set("no_such_setting", "1");
    // An unknown name therefore shows up only here, at the open, and not at the `set` above.
    const std::string message = error_of([&] { open_database(":memory:", config); });
    EXPECT_TRUE(contains(message, "The following options were not recognized: no_such_setting"))
        << message;
}

TEST(ConfigTest, DifferentSettingsCannotShareANamedDatabase) {
    // The first handle must stay alive until the second open; without it the name would be free
    // and the other thread count would simply start a new database.
    auto database = open_database(":memory:settings_differ");
    Config config;
    config.set("threads", "1");
    const std::string message = error_of([&] { open_database(":memory:settings_differ", config); });
    EXPECT_TRUE(contains(message,
                         "Connection Error: Can't open a connection to same database file "
                         "with a different configuration"))
        << message;
}

}  // namespace
}  // namespace vexa::duck
