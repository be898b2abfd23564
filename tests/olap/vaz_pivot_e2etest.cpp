// The built service serves a data model to olap4j's XMLA driver: a model over a saved query of a
// SQLite file and one of a CSV folder joined by a link, written through the HTTP API. A pivot of
// rows by columns by one measure, with a slicer and one member expanded, answers the members
// and values of DuckDB's own GROUP BY ROLLUP over a DuckDB copy of the rows; a row added to the
// file shows in the next pivot; two models sharing the saved queries, pivoted from 8 threads at
// once, each answer their own numbers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "state_database.hpp"
#include "support/olap4j.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
//! channel|region|kind -> value, as "%g" text.
using Cells = std::map<std::string, std::string>;

struct Sale {
    std::string channel;
    int region_id;
    std::string kind;
    int year;
    int amount;
};

const std::vector<Sale> k_sales{{"web", 1, "books", 2024, 10},   {"web", 1, "games", 2024, 3},
                                {"shop", 1, "books", 2024, 20},  {"shop", 2, "games", 2024, 7},
                                {"web", 2, "books", 2024, 5},    {"web", 3, "games", 2024, 11},
                                {"shop", 3, "books", 2023, 100}, {"web", 1, "books", 2023, 1000}};

constexpr const char* k_regions = "id,name\n1,North\n2,South\n3,East\n";

// Rows: the regions, North expanded to its kinds; columns: the channels; the year 2024 sliced;
// the one measure `measure`.
std::string pivot_statement(const std::string& measure) {
    return "SELECT NON EMPTY Hierarchize({DrilldownLevel({[sales].[channel].[All]})}) DIMENSION "
           "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
           "Hierarchize(DrilldownMember({{DrilldownLevel({[regions].[name].[All]})}}, "
           "{[regions].[name].&[North]}, {[sales].[kind].[All]})) DIMENSION PROPERTIES "
           "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model] WHERE ([Measures].[" +
           measure + "], [sales].[year].&[2024]) CELL PROPERTIES VALUE";
}

std::string number_text(const std::string& value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::stod(value));
    return text;
}

std::string insert_text(const Sale& sale) {
    return "INSERT INTO sales VALUES ('" + sale.channel + "', " + std::to_string(sale.region_id) +
           ", '" + sale.kind + "', " + std::to_string(sale.year) + ", " +
           std::to_string(sale.amount) + ")";
}

// The pivot as DuckDB computes it over its own copy of the rows, `scale` times the amounts.
Cells rollup_of(const std::vector<Sale>& sales, int scale) {
    duck::Connection copy(duck::open_database(":memory:"));
    copy.execute(
        "CREATE TABLE sales (channel TEXT, region_id INTEGER, kind TEXT, year INTEGER, amount "
        "INTEGER); CREATE TABLE regions (id INTEGER, name TEXT)");
    copy.execute("INSERT INTO regions VALUES (1, 'North'), (2, 'South'), (3, 'East')");
    for (const Sale& sale : sales) copy.execute(insert_text(sale));
    data::DuckStream result(copy.query(
        "SELECT CASE WHEN GROUPING(channel) = 1 THEN 'All' ELSE channel END, "
        "CASE WHEN GROUPING(name) = 1 THEN 'All' ELSE name END, "
        "CASE WHEN GROUPING(kind) = 1 THEN 'All' ELSE kind END, "
        "CAST(SUM(amount) * " +
        std::to_string(scale) +
        " AS DOUBLE) FROM sales JOIN regions ON sales.region_id = regions.id WHERE year = 2024 "
        "GROUP BY ROLLUP(channel), ROLLUP(name, kind) "
        "HAVING name = 'North' OR GROUPING(kind) = 1"));
    Cells cells;
    while (std::optional<data::Batch> batch = result.next()) {
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            const std::string key = std::string(batch->column(0).text(row)) + "|" +
                                    std::string(batch->column(1).text(row)) + "|" +
                                    std::string(batch->column(2).text(row));
            char text[32];
            std::snprintf(text, sizeof text, "%g", batch->column(3).data<double>()[row]);
            cells[key] = text;
        }
    }
    return cells;
}

// The captions of a position line's members ("axis<TAB>index<TAB>name|caption...").
std::vector<std::string> captions(const std::string& position) {
    std::vector<std::string> out;
    std::size_t start = position.find('\t', position.find('\t') + 1);
    while (start != std::string::npos) {
        const std::size_t end = position.find('\t', start + 1);
        const std::string member = position.substr(start + 1, end - start - 1);
        out.push_back(member.substr(member.find('|') + 1));
        start = end;
    }
    return out;
}

// The cells of the driver's cell set by channel|region|kind; empty cells are left out.
Cells pivot_cells(const Lines& lines) {
    std::vector<std::vector<std::string>> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        if (line.starts_with("position\t0\t")) columns.push_back(captions(line.substr(9)));
        if (line.starts_with("position\t1\t")) rows.push_back(captions(line.substr(9)));
        if (line.starts_with("cell\t")) values.push_back(line.substr(line.find('\t', 5) + 1));
    }
    Cells cells;
    if (columns.size() * rows.size() != values.size()) return cells;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string& value = values[r * columns.size() + c];
            if (value == "(null)" || rows[r].size() != 2 || columns[c].size() != 1) continue;
            cells[columns[c][0] + "|" + rows[r][0] + "|" + rows[r][1]] = number_text(value);
        }
    }
    return cells;
}

class PivotSite : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.emplace("a pivot's salt");
        const fs::path folder = site_->service().folder();
        database_ = folder / "shop.db";
        {
            auto connection = sqlite::SqliteConnection::open(database_);
            connection.run(
                "CREATE TABLE sales (channel TEXT, region_id INTEGER, kind TEXT, year INTEGER, "
                "amount INTEGER)");
            for (const Sale& sale : k_sales) connection.run(insert_text(sale));
            connection.commit();
        }
        fs::create_directories(folder / "csv");
        std::ofstream(folder / "csv" / "regions.csv", std::ios::binary) << k_regions;
        const std::string shop =
            site_->add_connection("shop", "sqlite", {{"database", database_.string()}});
        const std::string files =
            site_->add_connection("files", "csv", {{"root_path", (folder / "csv").string()}});
        site_->save_query("sales", "SELECT channel, region_id, kind, year, amount FROM sales",
                          shop);
        site_->save_query("regions", "SELECT id, name FROM regions", files);
    }

    //! A model over both queries, linked, with the measure `measure` of `expression`; its key.
    std::string model(const std::string& name, const std::string& measure,
                      const std::string& expression) {
        return site_->add_model(name, {"sales", "regions"},
                                {{"sales", "region_id", "regions", "id"}}, {{measure, expression}});
    }

    Lines pivot(const std::string& model_key) {
        const ProgramRun run =
            run_olap4j(olap4j_url(site_->service().port(), "/xmla/local/" + model_key),
                       {"execute", pivot_statement("Total")});
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        return output_lines(run.output);
    }

    std::optional<ServiceSite> site_;
    fs::path database_;
};

TEST_F(PivotSite, APivotEqualsDuckDBsRollupAndFollowsTheSource) {
    const std::string key = model("Shop", "Total", "SUM(sales.amount)");
    const Lines lines = pivot(key);
    const Cells expected = rollup_of(k_sales, 1);
    EXPECT_EQ(pivot_cells(lines), expected) << ::testing::PrintToString(lines);
    // The unique names of the members stand as the driver reads them.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "position\t0\t1\t[sales].[channel].&[shop]|shop"),
        lines.end())
        << ::testing::PrintToString(lines);
    // South and East are not expanded: their kinds are no positions.
    EXPECT_FALSE(expected.contains("All|South|books"));

    // A row added to the file is in the next pivot.
    std::vector<Sale> more = k_sales;
    more.push_back({"shop", 2, "books", 2024, 40});
    {
        auto connection = sqlite::SqliteConnection::open(database_);
        connection.run(insert_text(more.back()));
        connection.commit();
    }
    EXPECT_EQ(pivot_cells(pivot(key)), rollup_of(more, 1));
}

TEST_F(PivotSite, TwoModelsSharingQueriesPivotedFromEightThreads) {
    // Measure names are unique across models.
    const std::string plain = model("Plain", "Total", "SUM(sales.amount)");
    const std::string scaled = model("Scaled", "Total x100", "SUM(sales.amount) * 100");
    const Cells plain_cells = rollup_of(k_sales, 1);
    const Cells scaled_cells = rollup_of(k_sales, 100);
    std::vector<ProgramRun> runs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] {
            runs[i] = run_olap4j(
                olap4j_url(site_->service().port(), "/xmla/local/" + (i % 2 ? scaled : plain)),
                {"execute", pivot_statement(i % 2 ? "Total x100" : "Total")});
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].status, 0) << runs[i].output << runs[i].errors;
        EXPECT_EQ(pivot_cells(output_lines(runs[i].output)), i % 2 ? scaled_cells : plain_cells)
            << "thread " << i;
    }
}

}  // namespace
}  // namespace vexa::test
