// Result files written by the built service from the real PostgreSQL and MariaDB servers and
// real SQLite files, read back as a user would: integer columns that hold missing values stay
// integers in CSV and JSON files, workbooks show dates and times as such in LibreOffice, and a
// result without rows still writes its column names.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "export/export_helpers.hpp"
#include "state_database.hpp"
#include "support/libreoffice.hpp"
#include "support/server_site.hpp"
#include "support/temp_dir.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class Site : public ServerSite {
  public:
    Site() : ServerSite("the salt of the result files") {}

    //! A SQLite database file in the site's folder, made by `statements` (run and committed).
    std::string sqlite(const std::string& name, const std::vector<std::string>& statements) {
        const fs::path file = service().folder() / (name + ".db");
        {
            sqlite::SqliteConnection db = sqlite::SqliteConnection::open(file);
            for (const std::string& statement : statements) db.execute(statement);
            db.commit();
        }
        return connection("sqlite", "", {{"database", file.string()}});
    }
    //! A DuckDB database file in the site's folder holding the table t of the numbers test.
    std::string duckdb(const std::string& name) {
        const fs::path file = service().folder() / (name + ".duckdb");
        {
            duck::Connection db(duck::open_database(file.string()));
            db.execute(
                "CREATE TABLE t AS SELECT * FROM (VALUES (3, 9007199254740993::BIGINT, "
                "0.5::DOUBLE, 'a'), (NULL, NULL, NULL, 'b'), (1, -2, 2.0, 'c')) v(n, big, x, s)");
        }
        return connection("duckdb", "", {{"database", file.string()}});
    }

  private:
};

struct Source {
    std::string name;
    std::string connection_key;
    std::string select;
};

TEST(ResultFiles, IntegerColumnsWithMissingValuesStayIntegersInFiles) {
    Site site;
    const std::vector<Source> sources = {
        {"pg", site.postgres(),
         "SELECT n, big, x, s FROM (VALUES (3, 9007199254740993::bigint, 0.5::float8, 'a'), "
         "(NULL, NULL, NULL, 'b'), (1, -2::bigint, 2.0::float8, 'c')) t(n, big, x, s) ORDER BY s"},
        {"my", site.mariadb(),
         "SELECT * FROM (SELECT 3 AS n, CAST(9007199254740993 AS SIGNED) AS big, "
         "CAST(0.5 AS DOUBLE) AS x, 'a' AS s UNION ALL SELECT NULL, NULL, NULL, 'b' "
         "UNION ALL SELECT 1, -2, CAST(2.0 AS DOUBLE), 'c') t ORDER BY s"},
        {"lite",
         site.sqlite("numbers", {"CREATE TABLE t (n INTEGER, big INTEGER, x REAL, s TEXT)",
                                 "INSERT INTO t VALUES (3, 9007199254740993, 0.5, 'a'), "
                                 "(NULL, NULL, NULL, 'b'), (1, -2, 2.0, 'c')"}),
         "SELECT n, big, x, s FROM t ORDER BY s"},
        // Record batches of DuckDB: a database file, and the local context over the saved query
        // "pg" above.
        {"duck", site.duckdb("numbers"), "SELECT n, big, x, s FROM t ORDER BY s"},
        {"local", "vaz", "SELECT n, big, x, s FROM pg ORDER BY s"},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const std::string key = site.query(source.name, source.select, source.connection_key);
        EXPECT_EQ(read_file(site.export_file(key, "csv", source.name)),
                  "n,big,x,s\r\n3,9007199254740993,0.5,a\r\n,,,b\r\n1,-2,2.0,c\r\n");
        // Compared as text: JSON equality would take 3.0 for 3.
        EXPECT_EQ(read_file(site.export_file(key, "json", source.name)),
                  R"([{"n":3,"big":9007199254740993,"x":0.5,"s":"a"},)"
                  R"({"n":null,"big":null,"x":null,"s":"b"},)"
                  R"({"n":1,"big":-2,"x":2.0,"s":"c"}])");
        const Json streamed = site.execute(key);
        EXPECT_EQ(streamed["error"], "") << streamed;
        EXPECT_EQ(streamed["rows"], 3) << streamed;
        // The streamed answer keeps the coercions the add-in reads: DuckDB's integer columns
        // with a missing value come as floats (but for what a float cannot hold).
        if (source.name == "duck" || source.name == "local") {
            EXPECT_EQ(
                streamed["data"].dump(),
                R"([[3.0,9007199254740993,0.5,"a"],[null,null,null,"b"],[1.0,-2.0,2.0,"c"]])");
        }
    }
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ResultFiles, WorkbooksShowDatesAndTimesAsSuch) {
    Site site;
    vexa::test::TempDir scratch;
    const std::vector<Source> sources = {
        {"pg", site.postgres(),
         "SELECT day, at, clock, n FROM (VALUES (date '2024-01-15', "
         "timestamp '2024-01-15 10:30:00', time '10:30:05', 1), (NULL, NULL, NULL, 2)) "
         "t(day, at, clock, n) ORDER BY n"},
        {"my", site.mariadb(),
         "SELECT DATE '2024-01-15' AS day, TIMESTAMP '2024-01-15 10:30:00' AS at, 1 AS n "
         "UNION ALL SELECT NULL, NULL, 2"},
    };
    const std::vector<std::string> shown = {
        "day,at,clock,n\n2024-01-15,2024-01-15 10:30:00,10:30:05,1\n,,,2\n",
        "day,at,n\n2024-01-15,2024-01-15 10:30:00,1\n,,2\n",
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Source& source = sources[i];
        SCOPED_TRACE(source.name);
        const std::string key = site.query(source.name, source.select, source.connection_key);
        const fs::path workbook = site.export_file(key, "xlsx", source.name);
        EXPECT_EQ(libreoffice_csv(scratch.path() / source.name, workbook),
                  "--- " + source.name + "-Sheet1.csv\n" + shown[i]);
    }
    EXPECT_EQ(site.service().stop(), 0);
}

TEST(ResultFiles, AResultWithoutRowsWritesItsColumnNames) {
    Site site;
    const std::vector<Source> sources = {
        {"pg", site.postgres(),
         "SELECT 1::int AS n, 'x'::text AS label, 1.5::float8 AS f WHERE false"},
        {"my", site.mariadb(),
         "SELECT 1 AS n, 'x' AS label, CAST(1.5 AS DOUBLE) AS f FROM DUAL WHERE 1 = 0"},
        {"lite", site.sqlite("empty", {"CREATE TABLE items (n INTEGER, label TEXT, f REAL)"}),
         "SELECT n, label, f FROM items"},
        {"local", "vaz", "SELECT n, label, f FROM pg"},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const std::string key = site.query(source.name, source.select, source.connection_key);
        EXPECT_EQ(read_file(site.export_file(key, "csv", source.name)), "n,label,f\r\n");
        EXPECT_EQ(read_file(site.export_file(key, "json", source.name)), "[]");
        const ZipFile workbook(site.export_file(key, "xlsx", source.name));
        const auto cells = sheet_cells(workbook.entry("xl/worksheets/sheet1.xml"));
        const std::map<std::string, SheetCell> header = {
            {"A1", {"inlineStr", "n", false}},
            {"B1", {"inlineStr", "label", false}},
            {"C1", {"inlineStr", "f", false}},
        };
        EXPECT_EQ(cells, header);
    }
    EXPECT_EQ(site.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
