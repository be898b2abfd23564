// Values of the real PostgreSQL and MariaDB servers and of SQLite files, through the built
// service, into Parquet files (read back by DuckDB) and the local context: unsigned and wide
// integers stay exact, spans keep their microseconds and sign, lists and documents keep their
// types, and a result without rows still gives a file of its columns.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/mysql_driver.hpp"
#include "state_database.hpp"
#include "support/service_site.hpp"
#include "support/test_servers.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class Site : public ServiceSite {
  public:
    Site() : ServiceSite("the salt of exact values") {}

    std::string login(const std::string& user, const std::string& password) {
        return ok("POST", "/auth/new",
                  {{"name", user},
                   {"auth_type", "basic"},
                   {"content", {{"user_name", user}, {"password", password}}}})["auth_key"];
    }
    std::string connection(const std::string& engine, const std::string& auth_key,
                           const Json& options) {
        Json body = {{"name", engine}, {"engine", engine}, {"custom_options", options}};
        if (!auth_key.empty()) body["auth_key"] = auth_key;
        return ok("POST", "/connection/add", body).value("connection_key", "");
    }
    std::string postgres() {
        const PostgresServer& pg = servers().postgres;
        return connection("postgres", login(pg.superuser.user, pg.superuser.password),
                          {{"host", pg.host},
                           {"port", pg.port},
                           {"database", pg.database},
                           {"ssl_mode", "disable"}});
    }
    std::string mariadb() {
        const MariaDbServer& my = servers().mariadb;
        return connection("mysql", login(my.user, my.password),
                          {{"host", my.host}, {"port", my.port}, {"database", my.database}});
    }
    std::string query(const std::string& name, const std::string& text,
                      const std::string& connection_key) {
        const Json saved = ok("POST", "/query/add",
                              {{"name", name},
                               {"query", text},
                               {"connection_key", connection_key},
                               {"description", ""}});
        EXPECT_EQ(saved.value("status", ""), "ok") << saved;
        return saved.value("query_key", "");
    }
    //! The saved query's result exported as Parquet to `file`.
    TestClient::Answer export_parquet(const std::string& query_key, const fs::path& file) {
        return call("GET", "/query/export_data?query_key=" + query_key + "&path=" + file.string() +
                               "&fmt=parquet");
    }
    //! The path of a Parquet file of the saved query's result, written into the site's folder.
    fs::path parquet_of(const std::string& query_key, const std::string& name) {
        const fs::path file = service().folder() / "out" / (name + ".parquet");
        const TestClient::Answer answer = export_parquet(query_key, file);
        EXPECT_EQ(answer.status(), 200) << answer.message.body();
        EXPECT_EQ(Json::parse(answer.message.body()), Json({{"status", "ok"}}));
        return file;
    }
};

// One text that `sql` answers on a private DuckDB database, where `$file` stands for the
// quoted path of `file`.
std::string duck_text(const std::string& sql, const fs::path& file) {
    std::string text = sql;
    const std::string quoted = sql::string_literal(sql::Dialect::duckdb, file.string());
    for (std::size_t at = text.find("$file"); at != std::string::npos; at = text.find("$file")) {
        text.replace(at, 5, quoted);
    }
    duck::Connection duck(duck::open_database(":memory:"));
    duck::DataChunk chunk = duck.query(text).next_chunk();
    return std::string(chunk.vector(0).string(0));
}

// The columns of a Parquet file: "name TYPE, ...".
std::string parquet_columns(const fs::path& file) {
    return duck_text(
        "SELECT string_agg(column_name || ' ' || column_type, ', ') FROM (DESCRIBE SELECT * FROM "
        "read_parquet($file))",
        file);
}

//! A table of the test's own in the MariaDB test database, dropped when the test ends.
class MariaDbTable {
  public:
    MariaDbTable(const std::string& columns, const std::string& rows)
        : name_(own_name("vx_exact")) {
        run("DROP TABLE IF EXISTS " + name_);
        run("CREATE TABLE " + name_ + " (" + columns + ")");
        run("INSERT INTO " + name_ + " VALUES " + rows);
    }
    ~MariaDbTable() { run("DROP TABLE IF EXISTS " + name_); }
    MariaDbTable(const MariaDbTable&) = delete;
    MariaDbTable& operator=(const MariaDbTable&) = delete;
    const std::string& name() const { return name_; }

  private:
    static void run(const std::string& statement) {
        const MariaDbServer& server = servers().mariadb;
        sqlengines::MySqlLogin login;
        login.host = server.host;
        login.port = static_cast<unsigned>(server.port);
        login.user = server.user;
        login.password = server.password;
        login.database = server.database;
        auto cursor = sqlengines::connect_mysql(login)->cursor();
        cursor->execute(statement, nullptr);
        cursor->close();
    }
    std::string name_;
};

TEST(ExactValues, UnsignedIntegersStayExactInParquetAndTheLocalContext) {
    Site site;
    const MariaDbTable table("id INT, u BIGINT UNSIGNED",
                             "(1, 18446744073709551615), (2, 0), (3, NULL), (4, 9007199254740993)");
    const std::string source = site.query(
        "unsigned_values", "SELECT u FROM " + table.name() + " ORDER BY id", site.mariadb());
    const std::string direct =
        site.call("POST", "/query/execute?query_key=" + source).message.body();
    EXPECT_NE(direct.find("[[18446744073709551615],[0],[null],[9007199254740993]]"),
              std::string::npos)
        << direct;

    const fs::path file = site.parquet_of(source, "unsigned");
    EXPECT_EQ(parquet_columns(file), "u UBIGINT");
    EXPECT_EQ(duck_text("SELECT string_agg(coalesce(u::VARCHAR, 'null'), ',' ORDER BY "
                        "file_row_number) FROM read_parquet($file, file_row_number = true)",
                        file),
              "18446744073709551615,0,null,9007199254740993");

    // The local context holds them as they are and answers them exactly (the streamed answer
    // writes the small ones of a column with a null as floats, as it always has).
    const std::string local = site.query("unsigned_local", "SELECT * FROM unsigned_values", "vaz");
    const std::string answer =
        site.call("POST", "/query/execute?query_key=" + local).message.body();
    EXPECT_NE(answer.find("[[18446744073709551615],[0.0],[null],[9007199254740993]]"),
              std::string::npos)
        << answer;
    const Json typed = site.ok(
        "POST",
        "/query/execute?query_key=" +
            site.query("unsigned_type", "SELECT DISTINCT typeof(u) FROM unsigned_values", "vaz"));
    EXPECT_EQ(typed["data"], Json::parse(R"([["UBIGINT"]])")) << typed;
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, SpansKeepTheirMicrosecondsAndSignInParquet) {
    Site site;
    struct Case {
        std::string name;
        std::string connection_key;
        std::string query;
        std::string micros;  // the file's values, in order
    };
    const std::vector<Case> cases = {
        {"pg_spans", site.postgres(),
         "SELECT * FROM (VALUES (1, interval '0.000001 seconds'), "
         "(2, interval '-1 day -00:00:00.5'), (3, interval '1 mon 2 days 03:04:05.678901'), "
         "(4, NULL)) AS t(id, span) ORDER BY id",
         "1,-86400500000,2775845678901,null"},
        {"my_spans", site.mariadb(),
         "SELECT id, CAST(span AS TIME(6)) AS span FROM (SELECT 1 AS id, '00:00:01.234567' AS "
         "span UNION ALL SELECT 2, '-00:00:00.000001' UNION ALL SELECT 3, '-838:59:59') AS t "
         "ORDER BY id",
         "1234567,-1,-3020399000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file =
            site.parquet_of(site.query(c.name, c.query, c.connection_key), c.name);
        EXPECT_EQ(parquet_columns(file), "id BIGINT, span BIGINT");
        EXPECT_EQ(duck_text("SELECT string_agg(coalesce(span::VARCHAR, 'null'), ',' ORDER BY id) "
                            "FROM read_parquet($file)",
                            file),
                  c.micros);
    }

    // A span beyond 2^63 microseconds fails the export and leaves nothing at the target.
    const fs::path folder = site.service().folder() / "failed";
    const TestClient::Answer failed =
        site.export_parquet(site.query("pg_too_long", "SELECT interval '200000000 days' AS span",
                                       cases[0].connection_key),
                            folder / "too_long.parquet");
    EXPECT_NE(failed.status(), 200) << failed.message.body();
    EXPECT_NE(failed.message.body().find("span"), std::string::npos) << failed.message.body();
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, ListsAndDocumentsKeepTheirTypes) {
    Site site;
    const std::string source =
        site.query("pg_nested",
                   "SELECT ARRAY[1, 2, NULL]::int[] AS arr, ARRAY['a', 'b']::text[] AS words, "
                   "'{\"a\": 1.5, \"b\": [1, 2]}'::jsonb AS doc, '1.5'::jsonb AS num, "
                   "'[1, \"x\"]'::json AS loose",
                   site.postgres());
    const Json local = site.ok(
        "POST", "/query/execute?query_key=" +
                    site.query("nested_local",
                               "SELECT len(arr), typeof(arr), words[2], typeof(doc), doc.a + 1, "
                               "len(doc.b), typeof(num), num + 1, typeof(loose) FROM pg_nested",
                               "vaz"));
    EXPECT_EQ(local["error"], "") << local;
    EXPECT_EQ(local["data"],
              Json::parse(R"j([[3, "BIGINT[]", "b", "STRUCT(a DOUBLE, b BIGINT[])", 2.5, 2,
                                "DOUBLE", 2.5, "JSON[]"]])j"))
        << local;

    const fs::path file = site.parquet_of(source, "nested");
    EXPECT_EQ(parquet_columns(file),
              "arr BIGINT[], words VARCHAR[], doc STRUCT(a DOUBLE, b BIGINT[]), num DOUBLE, "
              "loose JSON[]");
    EXPECT_EQ(
        duck_text("SELECT len(arr) || ' ' || doc.a || ' ' || num FROM read_parquet($file)", file),
        "3 1.5 1.5");
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, AResultWithoutRowsGivesAParquetFileOfItsColumns) {
    Site site;
    const fs::path shop = site.service().folder() / "shop.db";
    sqlite::SqliteConnection::open(shop).execute("CREATE TABLE items (id INTEGER, name TEXT)");
    struct Case {
        std::string name;
        std::string connection_key;
        std::string query;
        std::string columns;
    };
    const std::vector<Case> cases = {
        {"pg_none", site.postgres(), "SELECT 1::int AS n, 'x'::text AS label WHERE false",
         "n BIGINT, label VARCHAR"},
        {"my_none", site.mariadb(), "SELECT 1 AS n, 'x' AS label FROM DUAL WHERE 1 = 0",
         "n BIGINT, label VARCHAR"},
        {"lite_none", site.connection("sqlite", "", {{"database", shop.string()}}),
         "SELECT id, name FROM items", "id BIGINT, name VARCHAR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file =
            site.parquet_of(site.query(c.name, c.query, c.connection_key), c.name);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(parquet_columns(file), c.columns);
        EXPECT_EQ(duck_text("SELECT count(*)::VARCHAR FROM read_parquet($file)", file), "0");
    }
    EXPECT_EQ(site.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
