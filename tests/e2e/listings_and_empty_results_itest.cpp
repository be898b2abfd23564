// What the add-in sees, from the built service, when a catalogue listing cannot run and when a
// saved query finds no rows, on the real PostgreSQL and MariaDB servers and real SQLite files: a
// listing that fails answers the engine's error, never an empty catalogue; a result without rows
// still lists its columns with their types, and a local query over it reads those types.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state_database.hpp"
#include "support/server_site.hpp"
#include "support/test_servers.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Checks what a client of the service sees when a listing fails and when a query finds nothing.
// The first test saves connections that cannot work and expects an error answer from both listing
// routes. The second runs the same statements with and without rows and compares their column
// metadata, then reads the empty results again through the local context "vaz". Those local
// queries find their sources by the names under which the test saved them earlier, so the order of
// the steps and the names belong together.
class Site : public ServerSite {
  public:
    Site() : ServerSite("the salt of the listings") {}
};

// The meta of a result: [name, type] per column.
Json meta_pairs(const Json& answer) {
    // Starts as an explicit array, so an answer without columns gives [] and not null. The pairs
    // keep the order of the columns, which makes a comparison also check that order.
    Json pairs = Json::array();
    for (const Json& field : answer.at("meta")) {
        pairs.push_back({field.at("column_name"), field.at("data_type")});
    }
    return pairs;
}

TEST(FailedListings, AnswerTheEnginesErrorInsteadOfAnEmptyCatalogue) {
    Site site;
    const fs::path folder = site.service().folder() / "files";
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // connection reads it. SQLite looks at the file's header only when a statement first needs it,
    // so this file can be opened and fails later, during the listing.
    std::ofstream(folder / "notes.db", std::ios::binary) << "these are notes, not a database\n";

    struct Case {
        std::string name;
        std::string connection_key;
        std::string error;
    };
    // Each error is a fragment of the engine's own message, not the full text. The wrong passwords
    // are the right ones with an "x" added, so the user exists and only the password check fails.
    const std::vector<Case> cases = {
        {"postgres with a wrong password",
         site.connection("postgres",
                         site.login(servers().postgres.superuser.user,
                                    servers().postgres.superuser.password + "x"),
                         postgres_options()),
         "password authentication failed"},
        {"mariadb with a wrong password",
         site.connection("mysql",
                         site.login(servers().mariadb.user, servers().mariadb.password + "x"),
                         mariadb_options()),
         "Access denied"},
        {"sqlite in a missing folder",
         site.connection("sqlite", "",
                         {{"database", (folder / "no such folder" / "x.db").string()}}),
         "unable to open database file"},
        {"sqlite on a file that is no database",
         site.connection("sqlite", "", {{"database", (folder / "notes.db").string()}}),
         "file is not a database"},
    };
    for (const Case& c : cases) {
        // Saving a connection has to succeed even though it cannot work. The failure is expected
        // from the listing, and without a key the requests below would test something else.
        ASSERT_FALSE(c.connection_key.empty()) << c.name;
        for (const char* route : {"/connection/get_tables", "/connection/get_views"}) {
            SCOPED_TRACE(c.name + " " + route);
            const auto answer =
                site.call("GET", std::string(route) + "?connection_key=" + c.connection_key);
            EXPECT_EQ(answer.status(), 400) << answer.message.body();
            const Json body = Json::parse(answer.message.body());
            // value() returns an empty string when the key is missing, so an answer of another
            // shape fails the comparison and prints the body, where at() would throw.
            EXPECT_EQ(body.value("type", ""), "KnownError") << body;
            EXPECT_NE(body.value("message", "").find(c.error), std::string::npos) << body;
        }
    }
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(EmptyResults, KeepTheirColumnsWithTheDriversTypes) {
    Site site;
    const std::string pg = site.postgres();
    const std::string my = site.mariadb();
    const fs::path file = site.service().folder() / "shop.db";
    // The declared types matter, because with no rows they are what SQLite can report. The table
    // stays empty until the insert further down.
    sqlite::SqliteConnection::open(file).execute(
        "CREATE TABLE items (id INTEGER, name TEXT, score REAL, photo BLOB, price NUMERIC, "
        "added DATE)");
    const std::string lite = site.connection("sqlite", "", {{"database", file.string()}});

    // Each statement runs with and without rows: the types its driver describes for no rows
    // are the ones its values give.
    struct Case {
        std::string name;
        std::string connection_key;
        std::string select;  // ends where a condition can follow
        Json meta;
    };
    // Each select ends in WHERE, and the loop adds 1 = 0 or 1 = 1 to it. One expected list serves
    // both runs, so a type that changes with the presence of rows fails one of them. SQLite has no
    // date or decimal storage, so added is expected as str and price as float.
    const std::vector<Case> cases = {
        {"pg_rows", pg,
         "SELECT 1::int AS n, 2.5::numeric(10, 2) AS price, 'x'::text AS label, 1.5::float8 AS f, "
         "true AS yes, date '2024-01-05' AS day, timestamp '2024-01-05 10:00' AS at, "
         "timestamptz '2024-01-05 10:00+00' AS at_utc, interval '1 day' AS span, "
         "'\\x01'::bytea AS raw WHERE ",
         Json::parse(R"([["n","int"],["price","Decimal"],["label","str"],["f","float"],
                         ["yes","bool"],["day","date"],["at","datetime"],["at_utc","datetime"],
                         ["span","timedelta"],["raw","bytes"]])")},
        {"my_rows", my,
         "SELECT 1 AS n, CAST(2.5 AS DECIMAL(10, 2)) AS price, 'x' AS label, "
         "CAST(1.5 AS DOUBLE) AS f, DATE '2024-01-05' AS day, "
         "TIMESTAMP '2024-01-05 10:00:00' AS at, CAST('10:00:00' AS TIME) AS span FROM DUAL "
         "WHERE ",
         Json::parse(R"([["n","int"],["price","Decimal"],["label","str"],["f","float"],
                         ["day","date"],["at","datetime"],["span","timedelta"]])")},
        {"lite_rows", lite, "SELECT id, name, score, photo, price, added FROM items WHERE ",
         Json::parse(R"([["id","int"],["name","str"],["score","float"],["photo","bytes"],
                         ["price","float"],["added","str"]])")},
    };
    {
        sqlite::SqliteConnection shop = sqlite::SqliteConnection::open(file);
        // The values fit the expected types as SQLite stores them: 2.5 in a NUMERIC column is kept
        // as a floating-point number, and a date that does not look like a number stays text.
        shop.execute("INSERT INTO items VALUES (1, 'pen', 0.5, x'01', 2.5, '2024-01-05')");
        // Committed before the block closes the connection, so that the service, which opens the
        // file on its own, finds the row.
        shop.commit();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name with "_none" is used again below: the local query reads my_rows_none and
        // lite_rows_none as tables, so changing the suffix breaks it.
        const Json none =
            site.execute(site.query(c.name + "_none", c.select + "1 = 0", c.connection_key));
        EXPECT_EQ(none["data"], Json::array());
        EXPECT_EQ(none["rows"], 0);
        EXPECT_EQ(none["error"], "");
        EXPECT_EQ(meta_pairs(none), c.meta) << none;
        // Runs the same statement with a true condition. Its single row shows that the expected
        // types are those of real values too.
        const Json some = site.execute(site.query(c.name, c.select + "1 = 1", c.connection_key));
        EXPECT_EQ(some["rows"], 1) << some;
        EXPECT_EQ(meta_pairs(some), c.meta) << some;
    }
    // The columns of a saved query without rows are recorded like any other's.
    const std::string empty_pg =
        site.query("pg_empty",
                   "SELECT 1::int AS n, 2.5::numeric(10, 2) AS price, 'x'::text AS label, "
                   "date '2024-01-05' AS day WHERE false",
                   pg);
    (void)site.execute(empty_pg);
    // The four fields are n, price, label and day. The query is executed first and its answer
    // dropped, since the point here is what was recorded about it.
    EXPECT_EQ(site.ok("GET", "/query/get_fields?query_key=" + empty_pg).size(), 4U);

    // A local query reads the empty sources with their drivers' types, not as text.
    const Json typed = site.execute(site.query(
        "local_types",
        "SELECT typeof(p.n), typeof(p.price), typeof(p.label), typeof(p.day), typeof(m.at), "
        "typeof(l.score), typeof(l.id) FROM (SELECT 1) AS one LEFT JOIN pg_empty p ON true "
        "LEFT JOIN my_rows_none m ON true LEFT JOIN lite_rows_none l ON true",
        "vaz"));
    EXPECT_EQ(typed["error"], "") << typed;
    // The numeric(10, 2) keeps its two decimals but is widened to 38 digits, and the int becomes a
    // BIGINT.
    EXPECT_EQ(typed["data"], Json::array({Json::array({"BIGINT", "DECIMAL(38,2)", "VARCHAR", "DATE",
                                                       "TIMESTAMP", "DOUBLE", "BIGINT"})}));
    const Json joined = site.execute(
        site.query("local_empty", "SELECT n, price, day FROM pg_empty WHERE n > 0", "vaz"));
    // The local context calls the type "decimal" in lower case, whereas the direct answers of the
    // servers above say "Decimal".
    EXPECT_EQ(meta_pairs(joined),
              Json::parse(R"([["n","int"],["price","decimal"],["day","date"]])"))
        << joined;
    EXPECT_EQ(site.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
