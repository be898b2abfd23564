// The add-in's main road against the built service and the real PostgreSQL server: a credential
// and a PostgreSQL connection made, checked, browsed and previewed; a CSV folder connection
// previewed; a saved query with a user variable run (streamed, with a limit and a common filter)
// and its result exported as csv, xlsx and parquet and read back; every connection exported with
// a password and imported into a second installation that shares the first one's salt.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "export/export_helpers.hpp"
#include "http/test_client.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"
#include "support/test_servers.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each Site passes this same value to its base. The import at the end depends on that: the second
// installation must be able to use what the first one exported.
constexpr const char* k_salt = "the salt of the main road";

const PostgresServer& pg() { return servers().postgres; }

// One installation on the shared salt.
class Site : public ServiceSite {
  public:
    Site() : ServiceSite(k_salt) {}
};

class MainRoad : public ::testing::Test {
  protected:
    // The schema is dropped before it is made because process ids come round again: a run that
    // died before TearDown may have left one of the same name, and CREATE SCHEMA would then fail.
    void SetUp() override {
        postgres_admin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        postgres_admin("CREATE SCHEMA " + schema_);
        postgres_admin("CREATE TABLE " + schema_ +
                       ".sales (id integer, amount double precision, city text)");
        // The rows are chosen so that each later step keeps a different set: id >= 2 drops the
        // first row, a limit of 1 then leaves Омск, and a filter on Тверь leaves row 3.
        postgres_admin("INSERT INTO " + schema_ +
                       ".sales VALUES (1, 2.5, 'Тверь'), (2, 4, 'Омск'), (3, 7.25, 'Тверь')");
        // The view shows that tables and views are listed apart: get_tables must answer sales
        // alone and get_views big_sales alone.
        postgres_admin("CREATE VIEW " + schema_ + ".big_sales AS SELECT * FROM " + schema_ +
                       ".sales WHERE amount > 3");
    }
    void TearDown() override { postgres_admin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }

    // The process id keeps runs that share one server out of each other's schema. As a member it
    // is set before SetUp runs, and TearDown drops the same name.
    const std::string schema_ = "main_road_" + std::to_string(::getpid());
};

TEST_F(MainRoad, FromAConnectionToResultFilesAndASecondInstallation) {
    Site first;
    const Json item = first.ok(
        "POST", "/auth/new",
        {{"name", "pg login"},
         {"auth_type", "basic"},
         {"content", {{"user_name", pg().superuser.user}, {"password", pg().superuser.password}}}});
    // The connection below names its login by this key and carries no user or password itself. The
    // same key is looked up in the import report at the end.
    const std::string auth_key = item["auth_key"];
    const Json added = first.ok("POST", "/connection/add",
                                {{"name", "pg"},
                                 {"engine", "postgres"},
                                 {"auth_key", auth_key},
                                 {"custom_options",
                                  {{"host", pg().host},
                                   {"port", pg().port},
                                   {"database", pg().database},
                                   {"db_schema", schema_},
                                   {"ssl_mode", "disable"}}}});
    const std::string pg_key = added.value("connection_key", "");
    // Used again on the second installation, which works because an imported connection keeps its
    // key.
    const std::string q = "?connection_key=" + pg_key;

    EXPECT_EQ(first.ok("GET", "/connection/check" + q), Json({{"status", "ok"}}));
    EXPECT_EQ(first.ok("GET", "/connection/get_tables" + q), Json::array({"sales"}));
    EXPECT_EQ(first.ok("GET", "/connection/get_views" + q), Json::array({"big_sales"}));
    const Json fields =
        first.ok("GET", "/connection/get_fields" + q + "&table_name=sales&table_type=table");
    // A fatal check, because indexing a const JSON array past its end is undefined and the next
    // lines read elements 0 and 2.
    ASSERT_EQ(fields.size(), 3u) << fields;
    EXPECT_EQ(fields[0][0], "id");
    EXPECT_EQ(fields[2][0], "city");
    // The server engines offer no preview of their own; the file connection below shows one.

    // A CSV folder.
    const fs::path folder = first.service().folder() / "csv";
    fs::create_directories(folder);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // whole before the service is asked to read it.
    std::ofstream(folder / "cities.csv", std::ios::binary) << "city,people\nТверь,400\nОмск,1100\n";
    const Json csv = first.ok("POST", "/connection/add",
                              {{"name", "files"},
                               {"engine", "csv"},
                               {"custom_options", {{"root_path", folder.string()}}}});
    const std::string csv_key = csv.value("connection_key", "");
    const Json csv_preview = first.ok(
        "GET", "/connection/get_preview_data?connection_key=" + csv_key + "&table_name=cities");
    // The header line gives no data row, and the numbers come back as numbers: 400, not "400".
    EXPECT_EQ(csv_preview["data"], Json::parse(R"([["Тверь",400],["Омск",1100]])"));

    // A saved query with a user variable.
    EXPECT_EQ(
        first.ok("POST", "/variable/add", {{"name", "min_id"}, {"is_string", false}, {"val", "2"}}),
        Json({{"status", "ok"}}));
    // The text is saved with @min_id still in it. With the variable set to 2 and marked as no
    // string, the run compares id >= 2, so of ids 1, 2 and 3 the last two remain.
    const Json saved = first.ok("POST", "/query/add",
                                {{"name", "sales_from"},
                                 {"query", "SELECT id, amount, city FROM " + schema_ +
                                               ".sales WHERE id >= @min_id ORDER BY id"},
                                 {"connection_key", pg_key},
                                 {"description", "sales from an id on"}});
    ASSERT_EQ(saved.value("status", ""), "ok") << saved;
    const std::string key = saved["query_key"];

    // Made with call and not ok, because the headers are needed too: a chunked answer is the sign
    // that the result was streamed.
    const TestClient::Answer streamed = first.call("POST", "/query/execute?query_key=" + key);
    EXPECT_EQ(streamed.status(), 200);
    EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
    const Json all = Json::parse(streamed.message.body());
    // JSON equality takes 4 and 4.0 for the same number, so this line doesn't fix how the amount
    // is written. The comparison of the CSV text further down does.
    EXPECT_EQ(all["data"], Json::parse(R"([[2,4.0,"Омск"],[3,7.25,"Тверь"]])"));
    EXPECT_EQ(all["rows"], 2);
    EXPECT_EQ(all["error"], "");
    EXPECT_EQ(first.ok("POST", "/query/execute?query_key=" + key + "&limit=1")["data"],
              Json::parse(R"([[2,4.0,"Омск"]])"));
    // The filter works on top of the saved condition. Rows 1 and 3 both have Тверь, but row 1
    // already fails id >= 2, so row 3 alone is left.
    EXPECT_EQ(
        first.ok(
            "POST", "/query/execute?query_key=" + key,
            Json::array(
                {{{"filter_type", "keep_one"}, {"column", "city"}, {"value", "Тверь"}}}))["data"],
        Json::parse(R"([[3,7.25,"Тверь"]])"));
    EXPECT_EQ(first.ok("GET", "/query/get_fields?query_key=" + key).size(), 3u);

    // The result as files, read back.
    const fs::path out = first.service().folder() / "out";
    // The path ends in a slash and names a folder. The file name is then made from the query's
    // name and the format, as in sales_from.csv.
    const std::string export_target =
        "/query/export_data?query_key=" + key + "&path=" + out.string() + "/";
    for (const char* fmt : {"csv", "xlsx", "parquet"}) {
        EXPECT_EQ(first.ok("GET", export_target + "&fmt=" + fmt), Json({{"status", "ok"}})) << fmt;
    }
    EXPECT_EQ(read_file(out / "sales_from.csv"),
              "id,amount,city\r\n2,4.0,Омск\r\n3,7.25,Тверь\r\n");
    const ZipFile workbook(out / "sales_from.xlsx");
    // Row 1 of the sheet holds the column names, so data starts at row 2: C2 is the city of id 2
    // and B3 the amount of id 3. A missing cell makes at() throw, which fails the test.
    const auto cells = sheet_cells(workbook.entry("xl/worksheets/sheet1.xml"));
    EXPECT_EQ(cells.at("A1").value, "id");
    EXPECT_EQ(cells.at("C2").value, "Омск");
    EXPECT_EQ(cells.at("B3").value, "7.25");
    {
        // DuckDB reads the parquet file and writes it out as CSV, so it can be compared as text.
        // ORDER BY fixes the row order, and the line ends are a bare LF here, unlike the service's
        // own CSV.
        duck::Connection duck(duck::open_database(":memory:main_road"));
        const fs::path back = out / "back.csv";
        duck.execute("COPY (SELECT * FROM read_parquet('" + (out / "sales_from.parquet").string() +
                     "') ORDER BY id) TO '" + back.string() + "' (HEADER)");
        EXPECT_EQ(read_file(back), "id,amount,city\n2,4.0,Омск\n3,7.25,Тверь\n");
    }

    // Every connection travels to a second installation of the same salt.
    const Json document = first.ok("GET", "/connection/export?password=road-pw");
    // The whole document is searched as text, so the server password may not stand in it under any
    // field.
    EXPECT_EQ(document.dump().find(pg().superuser.password), std::string::npos);
    // The first installation is still running, so the two services have to live side by side from
    // here on.
    Site second;
    const Json imported = second.ok("POST", "/connection/import?password=road-pw", document);
    EXPECT_EQ(imported["auth"][auth_key], "imported") << imported;
    EXPECT_EQ(imported["connections"][pg_key], "imported") << imported;
    EXPECT_EQ(imported["connections"][csv_key], "imported") << imported;
    // The check has to log in to the server, so it passes only if the credential came over in a
    // usable form. The table list then shows that the schema option came over as well.
    EXPECT_EQ(second.ok("GET", "/connection/check" + q), Json({{"status", "ok"}}));
    EXPECT_EQ(second.ok("GET", "/connection/get_tables" + q), Json::array({"sales"}));

    EXPECT_EQ(first.service().stop(), 0);
    EXPECT_EQ(second.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
