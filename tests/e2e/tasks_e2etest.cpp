// Tasks and batches against the built service over HTTP: a batch of a SQLite-file query, CSV
// folder queries and a local-context query joining two of them writes csv, xlsx and parquet
// files into a folder the run creates, in the order the files require (a task that writes the
// CSV file another task's connection reads runs first), with every row's status stored; a batch
// whose task reads its own file reports the loop and runs nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "export/export_helpers.hpp"
#include "state_database.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class Site : public ServiceSite {
  public:
    Site() : ServiceSite("the salt of the tasks") {}

    std::string connection(const std::string& name, const std::string& engine,
                           const Json& options) {
        return ok("POST", "/connection/add",
                  {{"name", name}, {"engine", engine}, {"custom_options", options}})
            .value("connection_key", "");
    }
    std::string query(const std::string& name, const std::string& text,
                      const std::string& connection_key) {
        const Json saved = ok("POST", "/query/add",
                              {{"name", name},
                               {"query", text},
                               {"connection_key", connection_key},
                               {"description", nullptr}});
        EXPECT_EQ(saved.value("status", ""), "ok") << saved;
        return saved.value("query_key", "");
    }
    std::string task(const std::string& batch_key, const std::string& query_key,
                     const std::string& format, const std::string& path) {
        return ok("POST", "/tasks/task_add",
                  {{"query_key", query_key},
                   {"batch_key", batch_key},
                   {"format", format},
                   {"path", path}})
            .value("task_key", "");
    }
};

// `sql` run by DuckDB and written as CSV text, to read result files back.
std::string duck_csv(const fs::path& scratch, const std::string& sql) {
    duck::Connection duck(duck::open_database(":memory:"));
    const fs::path back = scratch / "back.csv";
    duck.execute("COPY (" + sql + ") TO '" + back.string() + "' (HEADER)");
    return read_file(back);
}

TEST(TasksEndToEnd, ABatchWritesItsFilesInTheOrderTheyRequire) {
    Site site;
    const fs::path home = site.service().folder();
    const fs::path db = home / "shop.db";
    {
        auto shop = sqlite::SqliteConnection::open(db);
        shop.run("CREATE TABLE sales (city TEXT, amount REAL)");
        shop.run("INSERT INTO sales VALUES ('Тверь', 2.5), ('Омск', 4.0)");
        shop.commit();
    }
    fs::create_directories(home / "cities");
    std::ofstream(home / "cities" / "cities.csv", std::ios::binary)
        << "city,people\nТверь,400\nОмск,1100\n";
    fs::create_directories(home / "feed");

    const std::string shop = site.connection("shop", "sqlite", {{"database", db.string()}});
    const std::string cities =
        site.connection("cities", "csv", {{"root_path", (home / "cities").string()}});
    // A folder's tables are its root joined with their names by a "\" unless the root ends in
    // a separator: this root matches the targets written here.
    const std::string feed =
        site.connection("feed", "csv", {{"root_path", (home / "feed").string() + "/"}});
    const std::string sales_q =
        site.query("sales", "SELECT city, amount FROM sales ORDER BY amount", shop);
    const std::string cities_q = site.query("cities", "SELECT * FROM cities", cities);
    const std::string joined_q = site.query(
        "joined",
        "SELECT s.city, s.amount, c.people FROM sales s JOIN cities c ON s.city = c.city "
        "ORDER BY s.amount",
        "vaz");
    const std::string feed_q =
        site.query("feed_query", "SELECT * FROM extra ORDER BY people", feed);

    const std::string batch =
        site.ok("POST", "/tasks/batch_add", {{"name", "nightly"}}).value("batch_key", "");
    const std::string out = (home / "out").string() + "/";
    // Stored before the task that writes the file its connection reads.
    site.task(batch, feed_q, "csv", out);
    site.task(batch, cities_q, "csv", (home / "feed" / "extra.csv").string());
    site.task(batch, sales_q, "xlsx", out);
    site.task(batch, joined_q, "parquet", out);
    ASSERT_FALSE(fs::exists(home / "out"));

    const TestClient::Answer run = site.call("POST", "/tasks/batch_run?batch_key=" + batch);
    ASSERT_EQ(run.status(), 200);
    EXPECT_EQ(run.header("Content-Type"), "application/json");
    EXPECT_EQ(run.header("Transfer-Encoding"), "chunked");
    const Json report = Json::parse(run.message.body());
    EXPECT_EQ(report["count"], 4);
    ASSERT_EQ(report["content"].size(), 4u) << report;
    for (const Json& task : report["content"]) {
        EXPECT_EQ(task["error"], "") << report;
        EXPECT_TRUE(task["finish_time"].is_string());
    }
    EXPECT_EQ(report["last_error"], "");

    // The feed was written before its reader ran.
    EXPECT_EQ(duck_csv(home, "SELECT * FROM read_csv('" + out + "feed_query.csv')"),
              "city,people\nТверь,400\nОмск,1100\n");
    EXPECT_EQ(duck_csv(home, "SELECT * FROM read_parquet('" + out + "joined.parquet')"),
              "city,amount,people\nТверь,2.5,400\nОмск,4.0,1100\n");
    const ZipFile workbook(home / "out" / "sales.xlsx");
    const auto cells = sheet_cells(workbook.entry("xl/worksheets/sheet1.xml"));
    EXPECT_EQ(cells.at("A1").value, "city");
    EXPECT_EQ(cells.at("A2").value, "Тверь");
    EXPECT_EQ(cells.at("B3").value, "4");

    const Json tasks = site.ok("GET", "/tasks/task_list?batch_key=" + batch);
    ASSERT_EQ(tasks.size(), 4u);
    for (const Json& task : tasks) {
        EXPECT_EQ(task["error"], "") << task;
        EXPECT_TRUE(task["start_time"].is_string()) << task;
        EXPECT_TRUE(task["finish_time"].is_string()) << task;
    }
    const Json batches = site.ok("GET", "/tasks/batch_list");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["last_error"], "");
    EXPECT_TRUE(batches[0]["finish_time"].is_string());

    // A task that reads the file it writes.
    const std::string loop =
        site.ok("POST", "/tasks/batch_add", {{"name", "loop"}}).value("batch_key", "");
    site.task(loop, feed_q, "parquet", (home / "feed" / "extra.parquet").string());
    const Json looped =
        Json::parse(site.call("POST", "/tasks/batch_run?batch_key=" + loop).message.body());
    EXPECT_EQ(looped["count"], 1);
    EXPECT_FALSE(looped.contains("content"));
    EXPECT_EQ(looped["last_error"], "Невозможно определить последовательность задач");
    EXPECT_FALSE(fs::exists(home / "feed" / "extra.parquet"));

    EXPECT_EQ(site.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
