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
#include "export/export_helpers.hpp"
#include "sql/quoting.hpp"
#include "state_database.hpp"
#include "support/server_site.hpp"
#include "support/test_servers.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Checks that values survive the whole way from a database server or file, through the running
// service, into text answers, exported files and the local context. Each test starts its own Site,
// saves queries that return a key, and then executes or exports by that key. Queries saved on the
// connection "vaz" run in the local context and use the names of earlier saved queries as tables,
// so the source has to be saved first under exactly that name. Parquet files are read back with
// DuckDB, once for their column types and once for their values. Each test ends by stopping the
// service and expecting 0 from it.
class Site : public ServerSite {
  public:
    Site() : ServerSite("the salt of exact values") {}

    //! The saved query's result exported as Parquet to `file`.
    TestClient::Answer export_parquet(const std::string& query_key, const fs::path& file) {
        // Returns the raw answer, so a test can look at the status and message of an export that
        // is meant to fail. The path goes into the query string unescaped, so it must not contain
        // characters that have a meaning in a URL.
        return call("GET", "/query/export_data?query_key=" + query_key + "&path=" + file.string() +
                               "&fmt=parquet");
    }
    //! The path of a Parquet file of the saved query's result, written into the site's folder.
    fs::path parquet_of(const std::string& query_key, const std::string& name) {
        return export_file(query_key, "parquet", name);
    }
};

// The columns of a Parquet file: "name TYPE, ...".
std::string parquet_columns(const fs::path& file) {
    // DESCRIBE yields one row per column of the file, and string_agg joins them into one line, for
    // example "id BIGINT, span BIGINT". One string comparison then covers names, types and order.
    return duck_text(
        "SELECT string_agg(column_name || ' ' || column_type, ', ') FROM (DESCRIBE SELECT * FROM "
        "read_parquet($file))",
        file);
}

//! A table of the test's own in the MariaDB test database, dropped when the test ends.
class MariaDbTable {
  public:
    //! `rows`: the VALUES of the rows, or a SELECT giving them.
    MariaDbTable(const std::string& columns, const std::string& rows)
        : name_(own_name("vx_exact")) {
        // A table of this name that was left behind would make the CREATE TABLE below fail.
        run("DROP TABLE IF EXISTS " + name_);
        run("CREATE TABLE " + name_ + " (" + columns + ")");
        // Rows starting with "(" get the keyword VALUES in front, while a text starting with
        // SELECT follows the table name directly. The check is case-sensitive, so a lower-case
        // select would be taken for a list of values.
        run("INSERT INTO " + name_ + (rows.starts_with("SELECT") ? " " : " VALUES ") + rows);
    }
    // Tests declare the table after their Site, so it is dropped before the Site is destroyed,
    // also when an ASSERT leaves the test early.
    ~MariaDbTable() { run("DROP TABLE IF EXISTS " + name_); }
    // The object owns the server table: a copy would drop it while the other object still uses it.
    MariaDbTable(const MariaDbTable&) = delete;
    MariaDbTable& operator=(const MariaDbTable&) = delete;
    const std::string& name() const { return name_; }

  private:
    static void run(const std::string& statement) {
        mariadb_admin(statement, servers().mariadb.database);
    }
    std::string name_;
};

TEST(ExactValues, UnsignedIntegersStayExactInParquetAndTheLocalContext) {
    Site site;
    // The values are the largest 64-bit unsigned integer, which neither a signed 64-bit integer
    // nor a double can hold, then zero, NULL, and 2^53 + 1, the first whole number that a double
    // rounds away.
    const MariaDbTable table("id INT, u BIGINT UNSIGNED",
                             "(1, 18446744073709551615), (2, 0), (3, NULL), (4, 9007199254740993)");
    const std::string source = site.query(
        "unsigned_values", "SELECT u FROM " + table.name() + " ORDER BY id", site.mariadb());
    // The body is searched as raw text, because the way the numbers are written is part of what is
    // tested.
    const std::string direct =
        site.call("POST", "/query/execute?query_key=" + source).message.body();
    EXPECT_NE(direct.find("[[18446744073709551615],[0],[null],[9007199254740993]]"),
              std::string::npos)
        << direct;

    const fs::path file = site.parquet_of(source, "unsigned");
    EXPECT_EQ(parquet_columns(file), "u UBIGINT");
    // The file has no id column to sort by, so the row number within the file gives the order.
    // This also checks that the export kept the order of the query.
    EXPECT_EQ(duck_text("SELECT string_agg(coalesce(u::VARCHAR, 'null'), ',' ORDER BY "
                        "file_row_number) FROM read_parquet($file, file_row_number = true)",
                        file),
              "18446744073709551615,0,null,9007199254740993");

    // The local context holds them as they are and answers them exactly (the streamed answer
    // writes the small ones of a column with a null as floats, as it always has).
    const std::string local = site.query("unsigned_local", "SELECT * FROM unsigned_values", "vaz");
    const std::string answer =
        site.call("POST", "/query/execute?query_key=" + local).message.body();
    // The column contains a null, so the small value 0 appears as 0.0, while the two values that a
    // float would change stay whole numbers.
    EXPECT_NE(answer.find("[[18446744073709551615],[0.0],[null],[9007199254740993]]"),
              std::string::npos)
        << answer;
    // DISTINCT would return several rows if the type differed between values, so the single row
    // shows one type for the column.
    const Json typed = site.ok(
        "POST",
        "/query/execute?query_key=" +
            site.query("unsigned_type", "SELECT DISTINCT typeof(u) FROM unsigned_values", "vaz"));
    EXPECT_EQ(typed["data"], Json::parse(R"([["UBIGINT"]])")) << typed;
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, UnsignedColumnsStayExactBeyondTheirFirstBatch) {
    Site site;
    // A first batch (100,000 rows) of small values, then one beyond the signed 64-bit range.
    const MariaDbTable table("id INT, u BIGINT UNSIGNED",
                             "SELECT seq, seq FROM seq_1_to_100000 UNION ALL "
                             "SELECT 100001, 18446744073709551615");
    // Sorting by id puts the large value at row 100,001, just after the first batch. A column type
    // settled from the small values alone as signed 64-bit would have no room for it.
    const std::string source = site.query(
        "late_unsigned", "SELECT u FROM " + table.name() + " ORDER BY id", site.mariadb());

    const fs::path file = site.parquet_of(source, "late_unsigned");
    EXPECT_EQ(parquet_columns(file), "u UBIGINT");
    // The numbers 1 to 100,000 add up to 5,000,050,000, and the large value brings the sum to
    // 18446744078709601615. That is beyond 64 bits, but DuckDB sums integers in 128 bits, so a
    // lost, doubled or rounded row would show.
    EXPECT_EQ(duck_text("SELECT count(*) || ' ' || min(u) || ' ' || max(u) || ' ' || sum(u) FROM "
                        "read_parquet($file)",
                        file),
              "100001 1 18446744073709551615 18446744078709601615");

    // Grouping by the type gives one row per distinct type, so a single row with the full count
    // shows that both batches share it. The maximum is cast to text to be compared digit by digit.
    const Json local = site.execute(site.query(
        "late_unsigned_local",
        "SELECT typeof(u), count(*), max(u)::VARCHAR FROM late_unsigned GROUP BY 1", "vaz"));
    EXPECT_EQ(local["error"], "") << local;
    EXPECT_EQ(local["data"], Json::parse(R"([["UBIGINT", 100001, "18446744073709551615"]])"))
        << local;
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, UnsignedColumnsAnswerAndExportAsSignedOnesDo) {
    Site site;
    // Columns u and s hold the same values and differ only in their declared type, so differences
    // in the output can come only from the unsigned type.
    const MariaDbTable table("id INT, u BIGINT UNSIGNED, s BIGINT",
                             "(1, 5, 5), (2, NULL, NULL), (3, 9007199254740993, 9007199254740993), "
                             "(4, 0, 0)");
    const std::string mariadb = site.mariadb();
    // Both queries name their column v, so headers and metadata can be compared as well. They also
    // keep id, by which the local queries below sort.
    const std::string as_unsigned = site.query(
        "as_unsigned", "SELECT id, u AS v FROM " + table.name() + " ORDER BY id", mariadb);
    const std::string as_signed =
        site.query("as_signed", "SELECT id, s AS v FROM " + table.name() + " ORDER BY id", mariadb);

    // The streamed answer, directly and through the local context.
    const Json direct = site.execute(as_unsigned);
    // Compared as dumped text, because the JSON library treats 5 and 5.0 as equal and would miss a
    // change in how a number is written.
    EXPECT_EQ(direct["data"].dump(), "[[1,5],[2,null],[3,9007199254740993],[4,0]]") << direct;
    const Json direct_signed = site.execute(as_signed);
    for (const char* part : {"data", "rows", "meta", "error"}) {
        EXPECT_EQ(direct[part].dump(), direct_signed[part].dump()) << part;
    }
    const Json local =
        site.execute(site.query("local_unsigned", "SELECT v FROM as_unsigned ORDER BY id", "vaz"));
    const Json local_signed =
        site.execute(site.query("local_signed", "SELECT v FROM as_signed ORDER BY id", "vaz"));
    // The same column reads 5 in the direct answer and 5.0 here, because the local context writes
    // small numbers of a column with a null as floats. The signed column has to behave the same
    // way.
    EXPECT_EQ(local["data"].dump(), "[[5.0],[null],[9007199254740993],[0.0]]") << local;
    EXPECT_EQ(local["data"].dump(), local_signed["data"].dump());
    EXPECT_EQ(local["meta"].dump(), local_signed["meta"].dump());

    // The files.
    EXPECT_EQ(read_file(site.export_file(as_unsigned, "csv", "unsigned")),
              "id,v\r\n1,5\r\n2,\r\n3,9007199254740993\r\n4,0\r\n");
    // Both columns are exported in the same format and the files compared byte for byte.
    for (const char* fmt : {"csv", "json"}) {
        SCOPED_TRACE(fmt);
        EXPECT_EQ(read_file(site.export_file(as_unsigned, fmt, "unsigned")),
                  read_file(site.export_file(as_signed, fmt, "signed")));
    }
    // An xlsx file is a zip archive, so only the XML of the sheet is compared and not the
    // container around it.
    EXPECT_EQ(
        ZipFile(site.export_file(as_unsigned, "xlsx", "unsigned"))
            .entry("xl/worksheets/sheet1.xml"),
        ZipFile(site.export_file(as_signed, "xlsx", "signed")).entry("xl/worksheets/sheet1.xml"));
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, MySqlJsonDocumentsKeepTheirTypesAndTheirTexts) {
    Site site;
    // The two filled rows differ on purpose, so that one type must be found for both: a is 1.5 and
    // 2, which gives DOUBLE, b is a filled and an empty list, which stays BIGINT[], and s is a
    // text and a null, which gives VARCHAR. The third row is NULL throughout.
    const MariaDbTable table(
        "id INT, doc JSON, arr JSON, num JSON",
        R"((1, '{"a": 1.5, "b": [1, 2], "s": "x"}', '[1, 2, null]', '1.5'), )"
        R"((2, '{"a": 2, "b": [], "s": null}', '[3]', '2'), (3, NULL, NULL, NULL))");
    const std::string mariadb = site.mariadb();
    // The column made is computed by the query and belongs to no table, yet it has to be
    // recognised as JSON like the stored columns.
    const std::string source =
        site.query("my_docs",
                   "SELECT id, doc, arr, num, JSON_OBJECT('k', id) AS made FROM " + table.name() +
                       " ORDER BY id",
                   mariadb);

    // Every text answer shows the texts as the server sent them.
    const Json direct = site.execute(source);
    // The documents are expected as strings, so even the number in num appears as "1.5" and the
    // spacing stays that of the server.
    EXPECT_EQ(direct["data"],
              Json::parse(R"j([[1, "{\"a\": 1.5, \"b\": [1, 2], \"s\": \"x\"}", "[1, 2, null]",
                                "1.5", "{\"k\": 1}"],
                               [2, "{\"a\": 2, \"b\": [], \"s\": null}", "[3]", "2",
                                "{\"k\": 2}"],
                               [3, null, null, null, "{\"k\": 3}"]])j"))
        << direct;
    // Starts at 1 because column 0 is the integer id.
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(direct["meta"][i]["data_type"], "str") << i;
    // A field with commas or quotes is wrapped in quotes and its inner quotes are doubled, whereas
    // [3] and 1.5 need neither and stay bare. A NULL becomes an empty field.
    EXPECT_EQ(read_file(site.export_file(source, "csv", "docs")),
              "id,doc,arr,num,made\r\n"
              R"(1,"{""a"": 1.5, ""b"": [1, 2], ""s"": ""x""}","[1, 2, null]",1.5,"{""k"": 1}")"
              "\r\n"
              R"(2,"{""a"": 2, ""b"": [], ""s"": null}",[3],2,"{""k"": 2}")"
              "\r\n"
              R"(3,,,,"{""k"": 3}")"
              "\r\n");

    // The local context and Parquet files hold the documents.
    const Json local = site.execute(
        site.query("docs_local",
                   "SELECT typeof(doc), typeof(arr), typeof(num), typeof(made), len(arr), "
                   "doc.a + 1, num + 1, doc.s, made.k FROM my_docs WHERE id = 1",
                   "vaz"));
    EXPECT_EQ(local["error"], "") << local;
    // doc.a + 1 and num + 1 both give 2.5, which works because the fields are numbers and not
    // text. len(arr) is 3 since a null element counts.
    EXPECT_EQ(local["data"], Json::parse(R"j([["STRUCT(a DOUBLE, b BIGINT[], s VARCHAR)",
                                              "BIGINT[]", "DOUBLE", "STRUCT(k BIGINT)", 3, 2.5,
                                              2.5, "x", 1]])j"))
        << local;
    const fs::path file = site.parquet_of(source, "docs");
    EXPECT_EQ(parquet_columns(file),
              "id BIGINT, doc STRUCT(a DOUBLE, b BIGINT[], s VARCHAR), arr BIGINT[], num DOUBLE, "
              "made STRUCT(k BIGINT)");
    // Joining text with a NULL gives NULL, and string_agg would then skip the row, so coalesce
    // puts "-" in its place. In the second row the whole number 2 reads 2.0 because the column is
    // a DOUBLE.
    EXPECT_EQ(duck_text("SELECT string_agg(coalesce(len(arr)::VARCHAR, '-') || ' ' || "
                        "coalesce(doc.a::VARCHAR, '-') || ' ' || coalesce(num::VARCHAR, '-'), "
                        "'|' ORDER BY id) FROM read_parquet($file)",
                        file),
              "3 1.5 1.5|1 2.0 2.0|- - -");

    // Without rows: a JSON column.
    const fs::path none = site.parquet_of(
        site.query("no_docs", "SELECT doc FROM " + table.name() + " WHERE 1 = 0", mariadb),
        "no_docs");
    // A struct type is derived from the documents themselves, and with no rows there are none to
    // look at, so the column stays plain JSON.
    EXPECT_EQ(parquet_columns(none), "doc JSON");
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, WideIntegersAndSpansOfADuckDbFileKeepTheirValuesInsideListsToo) {
    Site site;
    const fs::path database = site.service().folder() / "wide.duckdb";
    {
        // The inner block closes this connection before the service opens the file. DuckDB lets
        // one process at a time hold a database file for writing.
        duck::Connection db(duck::open_database(database.string()));
        // The first h has 38 digits, the most that DECIMAL(38,0) can hold. The lists cover a NULL
        // list, an empty list and a list with a NULL element, which must stay distinct.
        db.execute(
            "CREATE TABLE t AS SELECT * FROM (VALUES "
            "(1, 12345678901234567890123456789012345678::HUGEINT, "
            "[INTERVAL '0.000001 seconds', INTERVAL '-1 day'], "
            "[12345678901234567890123456789::HUGEINT]), "
            "(2, -9007199254740993::HUGEINT, NULL, [NULL, 1::HUGEINT]), "
            "(3, 5::HUGEINT, [], [])) v(id, h, spans, wide)");
    }
    const std::string duck = site.connection("duckdb", "", {{"database", database.string()}});

    const fs::path file = site.parquet_of(
        site.query("wide", "SELECT id, h, spans, wide FROM t ORDER BY id", duck), "wide");
    // A HUGEINT becomes a DECIMAL(38,0) and an interval becomes whole microseconds in a BIGINT,
    // and the same rules apply to list elements.
    EXPECT_EQ(parquet_columns(file),
              "id INTEGER, h DECIMAL(38,0), spans BIGINT[], wide DECIMAL(38,0)[]");
    // One day is 86,400,000,000 microseconds, here with its minus sign. The "-" stands for the
    // NULL list of row 2, while row 3 shows its empty lists as [].
    EXPECT_EQ(duck_text("SELECT string_agg(h || ' ' || coalesce(spans::VARCHAR, '-') || ' ' || "
                        "wide::VARCHAR, '|' ORDER BY id) FROM read_parquet($file)",
                        file),
              "12345678901234567890123456789012345678 [1, -86400000000] "
              "[12345678901234567890123456789]|-9007199254740993 - [NULL, 1]|5 [] []");

    // The streamed answers, directly and through the local context: a 128-bit integer that a
    // float would not keep is written as it is.
    const std::string exact =
        "[[1,12345678901234567890123456789012345678],[2,-9007199254740993],[3,5.0]]";
    const std::string direct = site.query("wide_h", "SELECT id, h FROM t ORDER BY id", duck);
    const std::string local =
        site.query("wide_local", "SELECT id, h FROM wide_h ORDER BY id", "vaz");
    // The answers are compared as text, because parsing would turn the 38-digit integer into a
    // double. The value 5 is written as 5.0 since a float holds it exactly, and the other two are
    // written as integers since a float would not.
    for (const std::string& key : {direct, local}) {
        const std::string answer =
            site.call("POST", "/query/execute?query_key=" + key).message.body();
        EXPECT_NE(answer.find("\"data\":" + exact), std::string::npos) << answer;
    }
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
    // A month counts as 30 days, so 1 month 2 days 03:04:05.678901 is 32 days plus 11,045.678901
    // seconds, or 2,775,845,678,901 microseconds. In the MariaDB case, TIME(6) keeps six decimals,
    // and -838:59:59 is the lower limit of the type: 3,020,399 seconds below zero.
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
    // 200,000,000 days are about 1.7 * 10^19 microseconds, while a signed 64-bit integer ends near
    // 9.2 * 10^18. The export must refuse the value instead of wrapping it round.
    const TestClient::Answer failed =
        site.export_parquet(site.query("pg_too_long", "SELECT interval '200000000 days' AS span",
                                       cases[0].connection_key),
                            folder / "too_long.parquet");
    EXPECT_NE(failed.status(), 200) << failed.message.body();
    // The message has to name the column that could not be written.
    EXPECT_NE(failed.message.body().find("span"), std::string::npos) << failed.message.body();
    // is_empty throws when the path does not exist, and the test does not create the folder. The
    // check therefore passes only if the folder was created during the export and no partial file
    // remains in it.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ExactValues, ListsAndDocumentsKeepTheirTypes) {
    Site site;
    // The query mixes native arrays, jsonb and json. The last value holds a number and a text,
    // which share no plain type, so its elements stay JSON and the column becomes JSON[].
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
    // DuckDB counts list elements from 1, so words[2] is "b". The int[] of the server arrives as
    // BIGINT[], and its NULL still counts towards the length of 3.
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
    // The temporary connection closes at the end of this statement. The table stays empty, so its
    // declared column types are all there is to go by.
    sqlite::SqliteConnection::open(shop).execute("CREATE TABLE items (id INTEGER, name TEXT)");
    struct Case {
        std::string name;
        std::string connection_key;
        std::string query;
        std::string columns;
    };
    // The conditions are false on purpose: the column types must come from what the driver reports
    // about the statement, since no value arrives to derive them from.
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
        // Checked before the file is read, so that a missing file fails here with a clear reason
        // and not as a read error.
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(parquet_columns(file), c.columns);
        EXPECT_EQ(duck_text("SELECT count(*)::VARCHAR FROM read_parquet($file)", file), "0");
    }
    EXPECT_EQ(site.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
