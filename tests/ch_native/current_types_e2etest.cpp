// The types of current ClickHouse servers through the built service, from blocks that ClickHouse
// 26.7 (chDB) wrote, served by a fake current server that checks every packet the client sends
// as the negotiated revision lays it out: each type into the JSON, CSV, Parquet and xlsx files
// of a saved query's export, and a text column whose values are not all UTF-8.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "export/export_helpers.hpp"
#include "sql/quoting.hpp"
#include "support/clickhouse_blocks.hpp"
#include "support/csv_records.hpp"
#include "support/server_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What a workbook's cell holds: a number, a text, a boolean ("1"/"0"), or nothing.
struct Cell {
    enum Kind { blank, numeric, textual, flagged } kind = blank;
    double number = 0;
    std::string text;
};
Cell num(double v) { return {Cell::numeric, v, ""}; }
Cell str(std::string v) { return {Cell::textual, 0, std::move(v)}; }
Cell flag(bool v) { return {Cell::flagged, 0, v ? "1" : "0"}; }
const Cell none{};

struct TypeCase {
    std::string file;                       // the block file, and the column's name
    std::vector<std::string> json;          // each row's value as the JSON file writes it
    std::vector<std::string> csv;           // each row's field
    std::string parquet;                    // the column's type in the file, or the export's error
    std::vector<std::string> parquet_rows;  // each value as DuckDB shows it (NULL for none)
    std::vector<Cell> xlsx;                 // the cells of each row, or none and:
    std::string xlsx_error;                 // the export's error
};

// The cases; the rows are ids 0, 1 and 2 of tests/ch_native/make_blocks.js, the server is in
// Moscow.
std::vector<TypeCase> type_cases() {
    const std::string beyond38 = "beyond";  // a 128-bit integer passes DECIMAL(38,0)
    return {
        {"b",
         {"true", "false", "null"},
         {"True", "False", ""},
         "BOOLEAN",
         {"true", "false", "NULL"},
         {flag(true), flag(false), none},
         ""},
        {"ip4",
         {R"("192.168.0.1")", R"("0.0.0.0")", R"("255.255.255.255")"},
         {"192.168.0.1", "0.0.0.0", "255.255.255.255"},
         "VARCHAR",
         {"192.168.0.1", "0.0.0.0", "255.255.255.255"},
         {str("192.168.0.1"), str("0.0.0.0"), str("255.255.255.255")},
         ""},
        {"ip6",
         {R"("2001:db8::1")", R"("::ffff:102:304")", R"("::")"},
         {"2001:db8::1", "::ffff:102:304", "::"},
         "VARCHAR",
         {"2001:db8::1", "::ffff:102:304", "::"},
         {str("2001:db8::1"), str("::ffff:102:304"), str("::")},
         ""},
        {"i128",
         {"-170141183460469231731687303715884105728", "0",
          "170141183460469231731687303715884105727"},
         {"-170141183460469231731687303715884105728", "0",
          "170141183460469231731687303715884105727"},
         beyond38,
         {},
         {num(-1.7014118346046923e38), num(0), num(1.7014118346046923e38)},
         ""},
        {"u128",
         {"0", "12345678901234567890123456789", "170141183460469231731687303715884105727"},
         {"0", "12345678901234567890123456789", "170141183460469231731687303715884105727"},
         beyond38,
         {},
         {num(0), num(1.2345678901234568e28), num(1.7014118346046923e38)},
         ""},
        {"i256",
         {"-1", "1267650600228229401496703205376", "7"},
         {"-1", "1267650600228229401496703205376", "7"},
         "DECIMAL(38,0)",
         {"-1", "1267650600228229401496703205376", "7"},
         {num(-1), num(1.2676506002282294e30), num(7)},
         ""},
        {"u256",
         {"0", "18446744073709551616", "42"},
         {"0", "18446744073709551616", "42"},
         "DECIMAL(38,0)",
         {"0", "18446744073709551616", "42"},
         {num(0), num(1.8446744073709552e19), num(42)},
         ""},
        {"d256",
         {"-1.2345678901234568e16", "1e-20", "1.0"},
         {"-12345678901234567.12345678901234567891", "0.00000000000000000001",
          "1.00000000000000000000"},
         "DECIMAL(38,20)",
         {"-12345678901234567.12345678901234567891", "0.00000000000000000001",
          "1.00000000000000000000"},
         {num(-1.2345678901234568e16), num(1e-20), num(1)},
         ""},
        {"d32",
         {R"("1900-01-01")", R"("2299-12-31")", R"("1970-01-01")"},
         {"1900-01-01", "2299-12-31", "1970-01-01"},
         "DATE",
         {"1900-01-01", "2299-12-31", "1970-01-01"},
         {num(1), num(146098), num(25569)},
         ""},
        {"dt64",
         {R"("2024-01-05T13:00:00.123000")", R"("1970-01-01T02:59:59.999000")",
          R"("2024-02-29T03:00:00")"},
         {"2024-01-05 13:00:00.123000", "1970-01-01 02:59:59.999000", "2024-02-29 03:00:00"},
         "TIMESTAMP",
         {"2024-01-05 13:00:00.123", "1970-01-01 02:59:59.999", "2024-02-29 03:00:00"},
         {num(45296.54166809028), num(25569.124999988428), num(45351.125)},
         ""},
        {"dt64z",
         {R"("2024-01-05T10:00:00.123457")", R"("1970-01-01T00:00:00")",
          R"("2024-01-05T10:00:00.000002")"},
         {"2024-01-05 10:00:00.123457", "1970-01-01 00:00:00", "2024-01-05 10:00:00.000002"},
         "TIMESTAMP",
         {"2024-01-05 10:00:00.123457", "1970-01-01 00:00:00", "2024-01-05 10:00:00.000002"},
         {num(45296.41666809557), num(25569.0), num(45296.416666666686)},
         ""},
        {"secs",
         {"-100", "-10", "80"},
         {"-100", "-10", "80"},
         "BIGINT",
         {"-100", "-10", "80"},
         {num(-100), num(-10), num(80)},
         ""},
        {"quarters",
         {"0", "1", "2"},
         {"0", "1", "2"},
         "BIGINT",
         {"0", "1", "2"},
         {num(0), num(1), num(2)},
         ""},
        {"tup",
         {R"([0,"x"])", R"([1,"y"])", R"([2,"z"])"},
         {R"([0,"x"])", R"([1,"y"])", R"([2,"z"])"},
         "JSON[]",
         {R"([0, "x"])", R"([1, "y"])", R"([2, "z"])"},
         {},
         "Excel cannot hold lists: the column tup"},
        {"map",
         {R"({"a":1,"b":2})", "{}", R"({"a":2,"c":3})"},
         {R"({"a":1,"b":2})", "{}", R"({"a":2,"c":3})"},
         "STRUCT(a BIGINT, b BIGINT, c BIGINT)",
         {"{'a': 1, 'b': 2, 'c': NULL}", "{'a': NULL, 'b': NULL, 'c': NULL}",
          "{'a': 2, 'b': NULL, 'c': 3}"},
         {},
         "Excel cannot hold mappings: the column map"},
        {"nested",
         {R"([[1,"x"],[2,"y"]])", "[]", R"([[3,"z"]])"},
         {R"([[1,"x"],[2,"y"]])", "[]", R"([[3,"z"]])"},
         "JSON[][]",
         {R"([[1, "x"], [2, "y"]])", "[]", R"([[3, "z"]])"},
         {},
         "Excel cannot hold lists: the column nested"},
        {"lc",
         {R"("a")", R"("b")", R"("a")"},
         {"a", "b", "a"},
         "VARCHAR",
         {"a", "b", "a"},
         {str("a"), str("b"), str("a")},
         ""},
        // A text that is no UTF-8 keeps its column a text column; the value is a byte string's
        // none in every file.
        {"text",
         {R"("Текст 0, 0")", "null", R"("Текст 2, \"2\"")"},
         {"Текст 0, 0", "", "Текст 2, \"2\""},
         "VARCHAR",
         {"Текст 0, 0", "NULL", "Текст 2, \"2\""},
         {str("Текст 0, 0"), none, str("Текст 2, \"2\"")},
         ""},
    };
}

class CurrentClickHouse : public ::testing::Test {
  protected:
    CurrentClickHouse() : server_(answers()) {}

    static std::map<std::string, FakeClickHouse::Answer> answers() {
        std::map<std::string, FakeClickHouse::Answer> out;
        for (const TypeCase& c : type_cases()) {
            out["FROM t_" + c.file + " "] = {{c.file}, {{c.file}}};
        }
        // Columns whose rows come in two blocks.
        for (const std::string name : {"badfirst", "nullfirst", "nulls"}) {
            out["FROM t_" + name + " "] = {{name + ".1"}, {{name + ".1"}, {name + ".2"}}};
        }
        return out;
    }

    void SetUp() override {
        connection_ =
            site_.connection("clickhouse", site_.login("vexa", "secret"),
                             {{"host", "127.0.0.1"}, {"port", server_.port()}, {"database", "db"}});
        ASSERT_FALSE(connection_.empty());
    }
    void TearDown() override {
        EXPECT_EQ(server_.failures(), std::vector<std::string>{});
        // The client spoke its own revision, below the current server's.
        EXPECT_EQ(server_.client_revision(), 54453U);
    }

    std::string saved(const std::string& table) {
        return site_.query(table, "SELECT * FROM t_" + table + " ORDER BY id", connection_);
    }
    //! The export of the saved query as `fmt`: its file, or none with the error's text.
    std::optional<fs::path> exported(const std::string& query_key, const std::string& fmt,
                                     const std::string& name, std::string& error) {
        const fs::path file = site_.service().folder() / "out" / (name + "." + fmt);
        const TestClient::Answer answer =
            site_.call("GET", "/query/export_data?query_key=" + query_key +
                                  "&path=" + file.string() + "&fmt=" + fmt);
        if (answer.status() == 200 && answer.message.body() == R"({"status":"ok"})") return file;
        error = answer.message.body();
        return std::nullopt;
    }

    ServerSite site_{"the salt of current ClickHouse types"};
    FakeClickHouse server_;
    std::string connection_;
};

TEST_F(CurrentClickHouse, EachTypeIntoEveryFileFormat) {
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.file);
        const std::string key = saved(c.file);
        std::string error;

        // JSON: one array of row objects.
        const auto json = exported(key, "json", c.file, error);
        ASSERT_TRUE(json) << error;
        std::string objects;
        for (const std::string& value : c.json) {
            objects += (objects.empty() ? "[{\"" : ",{\"") + c.file + "\":" + value + "}";
        }
        EXPECT_EQ(read_file(*json), objects + "]");

        // CSV: the header, then a record per row.
        const auto csv = exported(key, "csv", c.file, error);
        ASSERT_TRUE(csv) << error;
        const auto records = csv_records(read_file(*csv));
        ASSERT_EQ(records.size(), 4U);
        EXPECT_EQ(records[0], std::vector<std::string>{c.file});
        for (std::size_t r = 0; r < 3; ++r) {
            EXPECT_EQ(records[r + 1], std::vector<std::string>{c.csv[r]}) << r;
        }

        // Parquet: the column's type and values, or the export's error.
        const auto parquet = exported(key, "parquet", c.file, error);
        if (c.parquet == "beyond") {
            EXPECT_FALSE(parquet);
            EXPECT_NE(error.find("DECIMAL(38,0)"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(parquet) << error;
            EXPECT_EQ(duck_text("SELECT string_agg(column_type, ',') FROM (DESCRIBE SELECT * FROM "
                                "read_parquet($file))",
                                *parquet),
                      c.parquet);
            std::vector<std::string> values;
            for (std::size_t r = 0; r < 3; ++r) {
                values.push_back(duck_text("SELECT coalesce(\"" + c.file +
                                               "\"::VARCHAR, 'NULL') FROM read_parquet($file) "
                                               "LIMIT 1 OFFSET " +
                                               std::to_string(r),
                                           *parquet));
            }
            EXPECT_EQ(values, c.parquet_rows);
        }

        // xlsx: the header row, then each row's cell, or the export's error.
        const auto xlsx = exported(key, "xlsx", c.file, error);
        if (!c.xlsx_error.empty()) {
            EXPECT_FALSE(xlsx);
            EXPECT_NE(error.find(c.xlsx_error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(xlsx) << error;
        const auto cells = sheet_cells(ZipFile(*xlsx).entry("xl/worksheets/sheet1.xml"));
        EXPECT_EQ(cells.at("A1").value, c.file);
        for (std::size_t r = 0; r < 3; ++r) {
            SCOPED_TRACE(r);
            const std::string ref = "A" + std::to_string(r + 2);
            const Cell& expected = c.xlsx[r];
            const auto found = cells.find(ref);
            if (expected.kind == Cell::blank) {
                EXPECT_EQ(found, cells.end());
                continue;
            }
            ASSERT_NE(found, cells.end());
            switch (expected.kind) {
                case Cell::numeric: {
                    EXPECT_EQ(found->second.type, "");
                    const double got = std::strtod(found->second.value.c_str(), nullptr);
                    EXPECT_NEAR(got, expected.number, std::abs(expected.number) * 1e-12)
                        << found->second.value;
                    break;
                }
                case Cell::flagged:
                    EXPECT_EQ(found->second.type, "b");
                    EXPECT_EQ(found->second.value, expected.text);
                    break;
                default:
                    EXPECT_NE(found->second.type, "");
                    EXPECT_EQ(found->second.value, expected.text);
                    break;
            }
        }
    }
}

// Later blocks: a text column whose first block holds only a value that is no UTF-8, a column
// whose first block holds only nulls, and one of nulls alone: every file keeps each column's
// type and all rows.
TEST_F(CurrentClickHouse, ColumnsThatTheirFirstBlockDoesNotType) {
    struct Case {
        std::string table;
        std::string json;
        std::string csv;
        std::string parquet;
    };
    const std::vector<Case> cases = {
        {"badfirst", R"([{"badfirst":null},{"badfirst":"ok 1"},{"badfirst":"ok 2"}])",
         "badfirst\r\n\"\"\r\nok 1\r\nok 2\r\n", "VARCHAR:NULL|ok 1|ok 2"},
        {"nullfirst", R"([{"nullfirst":null},{"nullfirst":"1"},{"nullfirst":"2"}])",
         "nullfirst\r\n\"\"\r\n1\r\n2\r\n", "VARCHAR:NULL|1|2"},
        {"nulls", R"([{"nulls":null},{"nulls":null},{"nulls":null}])",
         "nulls\r\n\"\"\r\n\"\"\r\n\"\"\r\n", "BIGINT:NULL|NULL|NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string key = saved(c.table);
        std::string error;
        const auto json = exported(key, "json", c.table, error);
        ASSERT_TRUE(json) << error;
        EXPECT_EQ(read_file(*json), c.json);
        const auto csv = exported(key, "csv", c.table, error);
        ASSERT_TRUE(csv) << error;
        EXPECT_EQ(read_file(*csv), c.csv);
        const auto parquet = exported(key, "parquet", c.table, error);
        ASSERT_TRUE(parquet) << error;
        EXPECT_EQ(duck_text("SELECT any_value(typeof(\"" + c.table + "\")) || ':' || " +
                                "string_agg(coalesce(\"" + c.table +
                                "\"::VARCHAR, 'NULL'), '|') FROM read_parquet($file)",
                            *parquet),
                  c.parquet);
        const auto xlsx = exported(key, "xlsx", c.table, error);
        EXPECT_TRUE(xlsx) << error;
    }
}

}  // namespace
}  // namespace vexa::test
