// The task and batch store, the run of one task and the chunks of a batch's streamed report,
// over a test installation with a SQLite file of sales and saved queries on it.

#include "catalogue/tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/response.hpp"
#include "support/catalogue_env.hpp"
#include "util/cancel.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::tasks {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The pattern starts with the opening quote of a JSON string but has no closing one. Users append
// `.*\"` to accept whatever follows the seconds, then the quote.
constexpr const char* k_time =
    "\"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]";

class Tasks : public test::CatalogueTest {
  protected:
    // The base class has to set up the installation first, since the tables, the connection and
    // the query are stored in it.
    void SetUp() override {
        CatalogueTest::SetUp();
        create_tables();
        // The amount column is REAL, so the inserted 2 is stored as 2.0 and the exports below show
        // it that way. The Cyrillic region checks that text outside ASCII reaches the files
        // unchanged.
        sales_db_ = add_connection(
            "sqlite_test",
            sqlite_file("sales.db", {"CREATE TABLE sales (region TEXT, amount REAL)",
                                     "INSERT INTO sales VALUES ('Север', 1.5), ('South', 2)"}));
        // ORDER BY rowid fixes the order of the rows, which the tests that compare whole files
        // rely on.
        sales_ = add_query("sales", "SELECT region, amount FROM sales ORDER BY rowid", sales_db_);
    }

    static std::int64_t batch(const std::string& name) {
        // Names are unique within a test, so a test knows its batches' keys.
        const std::string key = "batch-" + name;
        add_batch(key, name, std::nullopt);
        // The optional is dereferenced without a check, as the batch was added just above.
        return *get_batch_id(key);
    }
    // The row is written straight into the table, and format and path are Json values, so a test
    // can store null or an unknown format and see how the code under test copes with it.
    static std::int64_t task(std::int64_t batch_id, std::int64_t query_id, const Json& format,
                             const Json& path) {
        // The counter runs on across the tests of one process, so a task's key depends on which
        // tests ran before. Tests read the key back from the row instead of assuming it.
        static int counter = 0;
        return state_db()->add_record("tasks",
                                      {{"task_key", "task-" + std::to_string(++counter)},
                                       {"query_id", query_id},
                                       {"batch_id", batch_id},
                                       {"format", format},
                                       {"path", path}},
                                      "task_id");
    }
    // Table and column names cannot be bound as SQL parameters, so they are joined into the text;
    // the id is bound. If no row matches, at(0) throws and the test fails there.
    static sqlite::Row row(const std::string& table, const std::string& id_column,
                           std::int64_t id) {
        return state_db()
            ->execute("SELECT * FROM " + table + " WHERE " + id_column + " = :id", {{"id", id}})
            .at(0);
    }
    // Drains a source. The call that returns false still delivers the last chunk, so the chunk is
    // stored before the loop ends. A source that was already called a few times goes on from where
    // it stands.
    static std::vector<std::string> chunks(http::ChunkSource source) {
        std::vector<std::string> out;
        for (bool more = true; more;) {
            std::string chunk;
            more = source(chunk);
            out.push_back(std::move(chunk));
        }
        return out;
    }
    static std::string joined(const std::vector<std::string>& pieces) {
        std::string text;
        for (const std::string& piece : pieces) text += piece;
        return text;
    }

    std::int64_t sales_db_ = 0;
    std::int64_t sales_ = 0;
};

// ---- store ----

TEST_F(Tasks, ListingsReadStoredTimesAsLocalDateTimes) {
    EXPECT_TRUE(get_batch_records().empty());
    EXPECT_TRUE(get_task_records(std::nullopt).empty());
    const std::int64_t id = batch("nightly");
    const std::int64_t job = task(id, sales_, "csv", "out.csv");
    // The two times probe the edges: zero must not be taken for a missing time, and the finish
    // time carries 123456 microseconds that storage drops.
    save_task_status(job, {.start_time = util::DateTime::from_unix_local(0),
                           .finish_time = util::DateTime{1'700'000'000'123'456, std::nullopt},
                           .error = ""});
    const std::vector<models::Batch> batches = get_batch_records();
    ASSERT_EQ(batches.size(), 1u);
    // Json is an ordered type, so this comparison covers the order of the fields as well as their
    // values. A batch that has not run yet shows null for its times and last error.
    EXPECT_EQ(util::to_json(batches[0]),
              Json::parse(R"({"batch_key": "batch-nightly", "name": "nightly",
        "description": null, "start_time": null, "finish_time": null, "last_error": null})"))
        << util::to_json(batches[0]);

    const std::vector<models::Task> listed = get_task_records(std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    const Json json = util::to_json(listed[0]);
    EXPECT_EQ(json["query_key"], row("queries", "query_id", sales_)["query_key"]);
    EXPECT_EQ(json["batch_key"], "batch-nightly");
    EXPECT_EQ(json["format"], "csv");
    // Zero is the epoch, not an absent time; stored times are whole seconds.
    EXPECT_EQ(listed[0].start_time, util::DateTime::from_unix_local(0));
    // The expected value goes through the same cut to whole seconds, 1700000000, and then to local
    // time, so the check holds in whatever time zone the test runs.
    EXPECT_EQ(json["finish_time"],
              util::to_json(*util::DateTime::from_unix_local(
                  util::DateTime{1'700'000'000'123'456, std::nullopt}.unix_seconds())));
    EXPECT_THAT(json["finish_time"].get<std::string>(), Not(HasSubstr(".")));
    EXPECT_EQ(json["error"], "");

    // An unknown batch key gives an empty listing, not an error.
    EXPECT_TRUE(get_task_records(std::string("no such batch")).empty());
    EXPECT_EQ(get_task_records(std::string("batch-nightly")).size(), 1u);
}

TEST_F(Tasks, RowsThatFormNoTaskAreLeftOutOfTheListing) {
    const std::int64_t kept = batch("kept");
    const std::int64_t good = task(kept, sales_, "parquet", "a.parquet");
    task(kept, sales_, nullptr, "b.csv");      // no format
    task(kept, sales_, "xml", "c.csv");        // no such format
    task(kept, sales_, "csv", nullptr);        // no path
    // Adding 100 gives an id that no row has, so the task points at a missing query; the next line
    // does the same for the batch.
    task(kept, sales_ + 100, "csv", "d.csv");  // its query is gone
    task(kept + 100, sales_, "csv", "e.csv");  // its batch is gone
    (void)new_log_lines();
    const std::vector<models::Task> listed = get_task_records(std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].task_key, row("tasks", "task_id", good)["task_key"].get<std::string>());
    // The log was drained just before the listing, so the lines counted here come from that one
    // call. Each of the five bad rows must leave its own line, so that a missing task can be
    // explained.
    std::size_t skipped = 0;
    for (const std::string& line : new_log_lines()) {
        if (line.starts_with("INFO Task ") && line.find("is not listed") != std::string::npos)
            ++skipped;
    }
    EXPECT_EQ(skipped, 5u);
    EXPECT_EQ(get_task_records(std::string("batch-kept")).size(), 1u);
}

TEST_F(Tasks, DeletingABatchDeletesItsTasksAndAQueryItsOwn) {
    const std::int64_t first = batch("first");
    const std::int64_t second = batch("second");
    const std::int64_t other = add_query("other", "SELECT 1 AS n", sales_db_);
    task(first, sales_, "csv", "a.csv");
    task(second, sales_, "csv", "b.csv");
    const std::int64_t kept = task(second, other, "csv", "c.csv");
    delete_batch(first);
    EXPECT_FALSE(get_batch_id("batch-first"));
    EXPECT_TRUE(get_batch_id("batch-second"));
    // The batch "first" took a.csv with it; b.csv and c.csv of "second" remain.
    EXPECT_EQ(get_task_records(std::nullopt).size(), 2u);
    // With a query id only the tasks of that query go, here b.csv. Without an id, as further down,
    // the remaining task goes too.
    state_db()->connection(
        [&](sqlite::SqliteConnection& connection) { delete_query_tasks(connection, sales_); });
    // The table is read directly because the listing leaves out rows that form no task, which
    // would hide one that was not deleted.
    ASSERT_EQ(state_db()->execute("SELECT task_id FROM tasks").size(), 1u);
    EXPECT_EQ(row("tasks", "task_id", kept)["query_id"], other);
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        delete_query_tasks(connection, std::nullopt);
    });
    EXPECT_TRUE(state_db()->execute("SELECT task_id FROM tasks").empty());
}

// ---- one task ----

TEST_F(Tasks, ARunWritesTheWholeResultAndStoresItsOutcome) {
    const std::int64_t id = batch("b");
    fs::create_directories(work() / "existing");
    struct Case {
        const char* format;
        std::string path;
        fs::path written;
    };
    // The three ways to name a target: a folder that exists, without a trailing slash; a folder
    // that does not exist, marked by its slash; and a full file name. For folders the file is
    // named after the query and the format, as in sales.csv. Missing folders are created.
    const Case cases[] = {
        {"csv", (work() / "existing").string(), work() / "existing" / "sales.csv"},
        {"json", (work() / "made" / "deeper").string() + "/",
         work() / "made" / "deeper" / "sales.json"},
        {"xlsx", (work() / "other" / "named.xlsx").string(), work() / "other" / "named.xlsx"},
    };
    for (const Case& c : cases) {
        const std::int64_t job = task(id, sales_, c.format, c.path);
        const std::string key = row("tasks", "task_id", job)["task_key"];
        const models::TaskReport report = task_run(key);
        EXPECT_EQ(report.error, "") << c.format;
        // This is an ASSERT because both times are dereferenced below.
        ASSERT_TRUE(report.start_time && report.finish_time) << c.format;
        EXPECT_LE(*report.start_time, *report.finish_time);
        ASSERT_TRUE(fs::exists(c.written)) << c.written;
        const sqlite::Row stored = row("tasks", "task_id", job);
        EXPECT_EQ(stored["error"], "");
        // The table holds whole Unix seconds, so the reported time is converted before comparing.
        EXPECT_EQ(stored["start_time"], report.start_time->unix_seconds());
        EXPECT_EQ(stored["finish_time"], report.finish_time->unix_seconds());
    }
    // The CSV has a header row and CRLF line ends, and the real number 2 is written as 2.0.
    // Comparing the whole text also shows that nothing follows the last row.
    EXPECT_EQ(read_file(work() / "existing" / "sales.csv"),
              "region,amount\r\nСевер,1.5\r\nSouth,2.0\r\n");
    EXPECT_EQ(read_file(work() / "made" / "deeper" / "sales.json"),
              R"([{"region":"Север","amount":1.5},{"region":"South","amount":2.0}])");
}

TEST_F(Tasks, FailuresTravelInTheReportAndLeaveTheLastFinishTime) {
    const std::int64_t id = batch("b");
    const std::int64_t job = task(id, sales_, "csv", (work() / "out.csv").string());
    const std::string key = row("tasks", "task_id", job)["task_key"];
    const models::TaskReport good = task_run(key);
    ASSERT_EQ(good.error, "");
    // This is the finish time of the good run. Every failure below must leave it in the row, so
    // that it keeps telling when the task last succeeded.
    const Json finish = row("tasks", "task_id", job)["finish_time"];

    struct Case {
        const char* what;
        Json change;  // columns of the task's row
        std::string error;
    };
    const std::int64_t gone = add_query("gone", "SELECT 1", sales_db_ + 100);
    const std::int64_t broken = add_query("broken", "SELECT * FROM no_such_table", sales_db_);
    // The cases share one task row and their changes add up, so their order matters. The format
    // case first puts the good query_id back, and the path case restores the csv format; otherwise
    // an earlier fault would be reported in place of the one under test.
    const Case cases[] = {
        {"no query id", {{"query_id", nullptr}}, "No query_id"},
        {"the query is gone",
         {{"query_id", sales_ + 100}},
         "Не найден запрос '" + std::to_string(sales_ + 100) + "'"},
        {"its connection is gone", {{"query_id", gone}}, "Connection not found"},
        {"the query fails", {{"query_id", broken}}, "no such table: no_such_table"},
        {"no such format",
         {{"query_id", sales_}, {"format", "xml"}},
         "'xml' is not a valid ExportFormat"},
        {"no path", {{"format", "csv"}, {"path", nullptr}}, "the task has no target path"},
    };
    for (const Case& c : cases) {
        Json change = c.change;
        for (auto& [column, value] : change.items()) {
            state_db()->exec("UPDATE tasks SET " + column + " = :v WHERE task_id = :id",
                             {{"v", value}, {"id", job}});
        }
        // task_run returns normally for each of these faults; the error text in the report is the
        // only sign of failure.
        const models::TaskReport report = task_run(key);
        EXPECT_THAT(report.error, HasSubstr(c.error)) << c.what;
        EXPECT_TRUE(report.start_time) << c.what;
        // The report of a failed run has no finish time, while the stored row keeps the old one.
        // The two differ on purpose, and the last check of the loop covers the stored side.
        EXPECT_FALSE(report.finish_time) << c.what;
        const sqlite::Row stored = row("tasks", "task_id", job);
        EXPECT_EQ(stored["error"], report.error) << c.what;
        EXPECT_EQ(stored["start_time"], report.start_time->unix_seconds()) << c.what;
        EXPECT_EQ(stored["finish_time"], finish) << c.what;
    }
    // The file of the good run is still there, as it was.
    EXPECT_EQ(read_file(work() / "out.csv"), "region,amount\r\nСевер,1.5\r\nSouth,2.0\r\n");
}

TEST_F(Tasks, AnUnknownTaskIsReportedAndNothingIsStored) {
    // With no row there is no place to store an outcome, so the report carries only the error, and
    // both times stay null. The message quotes whatever the caller searched by, a key here and the
    // id 42 below.
    const models::TaskReport by_key = task_run(std::string("nope"));
    EXPECT_EQ(util::to_json(by_key), Json::parse(R"({"start_time": null, "finish_time": null,
                              "error": "Не найдена задача 'nope'"})"));
    EXPECT_EQ(task_run(std::nullopt, 42).error, "Не найдена задача '42'");
}

TEST_F(Tasks, RunsThatWriteOneFileTakeTurns) {
    // The query yields 400000 rows, so that one run is still writing when the other reaches the
    // same file.
    const std::int64_t slow = add_query(
        "slow",
        // Rows that come while the file is written.
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000) "
        "SELECT x FROM c",
        sales_db_);
    const std::int64_t id = batch("b");
    // One file, written as two texts.
    const std::int64_t first = task(id, slow, "csv", (work() / "same.csv").string());
    // The extra "." makes the path text differ though the file is the same. Runs that took turns
    // by comparing raw text would not see the clash.
    const std::int64_t second = task(id, slow, "csv", (work() / "." / "same.csv").string());
    (void)new_log_lines();
    // Either run may come first; the test depends only on their not overlapping.
    std::thread other([&] { (void)task_run(std::nullopt, first); });
    (void)task_run(std::nullopt, second);
    // Both runs must have ended before the log and the file are read.
    other.join();
    // Only the entry and exit lines of the writer are kept. Overlapping writes would show two
    // calls in a row, so strict alternation proves that the runs took turns.
    std::vector<std::string> writes;
    for (const std::string& line : new_log_lines()) {
        if (line == "DEBUG call write_csv" || line == "DEBUG exit write_csv")
            writes.push_back(line);
    }
    EXPECT_THAT(writes, ElementsAre("DEBUG call write_csv", "DEBUG exit write_csv",
                                    "DEBUG call write_csv", "DEBUG exit write_csv"));
    // The first and last rows are in place, so the file left behind holds one whole result, not a
    // mix of two.
    const std::string written = read_file(work() / "same.csv");
    EXPECT_TRUE(written.starts_with("x\r\n1\r\n2\r\n"));
    EXPECT_TRUE(written.ends_with("\r\n399999\r\n400000\r\n"));
}

// ---- a batch's report ----

TEST_F(Tasks, AnEmptyBatchYieldsFiveChunks) {
    const std::int64_t id = batch("empty");
    // With no tasks the content array is left out entirely, so the chunks are the brace, the start
    // time, the count, the finish time and the last error.
    const std::vector<std::string> got = chunks(batch_generator(id));
    ASSERT_EQ(got.size(), 5u) << joined(got);
    EXPECT_EQ(got[0], "{");
    EXPECT_THAT(got[1], MatchesRegex(std::string("\"start_time\":") + k_time + ".*\","));
    EXPECT_EQ(got[2], "\"count\":0,");
    EXPECT_THAT(got[3], MatchesRegex(std::string("\"finish_time\":") + k_time + ".*\","));
    EXPECT_EQ(got[4], "\"last_error\":\"Не найдены задачи для выполнения\"}");
    const Json report = Json::parse(joined(got));
    EXPECT_FALSE(report.contains("content"));
    const sqlite::Row stored = row("batches", "batch_id", id);
    EXPECT_EQ(stored["last_error"], "Не найдены задачи для выполнения");
    // The report and the row must tell of the same moment; the row keeps it in whole seconds.
    EXPECT_EQ(stored["start_time"],
              util::from_json<util::DateTime>(report["start_time"]).unix_seconds());
    EXPECT_EQ(stored["finish_time"],
              util::from_json<util::DateTime>(report["finish_time"]).unix_seconds());
}

TEST_F(Tasks, EachTaskRunsInTheCallThatYieldsItsReport) {
    const std::int64_t id = batch("one");
    const std::int64_t job = task(id, sales_, "csv", (work() / "one.csv").string());
    http::ChunkSource source = batch_generator(id);
    std::vector<std::string> got(4);
    // The first four calls yield the opening brace, the start time, the count and the start of the
    // content array. None of them may run a task, which the missing file confirms.
    for (std::string& chunk : got) ASSERT_TRUE(source(chunk));
    EXPECT_EQ(got[2], "\"count\":1,");
    EXPECT_EQ(got[3], "\"content\":[");
    EXPECT_FALSE(fs::exists(work() / "one.csv"));
    std::string report;
    // The fifth call runs the task and returns its report, so the file exists as soon as the chunk
    // does. A client thus gets each outcome when it happens, not at the end.
    EXPECT_TRUE(source(report));
    EXPECT_TRUE(fs::exists(work() / "one.csv"));
    const Json parsed = Json::parse(report);
    EXPECT_EQ(parsed["error"], "");
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(row("tasks", "task_id", job)["error"], "");
    // Three chunks remain: the end of the array, the finish time and the last error with the
    // closing brace.
    const std::vector<std::string> rest = chunks(source);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0], "],");
    EXPECT_EQ(rest[2], "\"last_error\":\"\"}");
}

TEST_F(Tasks, AFailingTaskLeavesTheBatchWithoutALastError) {
    const std::int64_t id = batch("three");
    const std::int64_t broken = add_query("broken", "SELECT * FROM nothing_here", sales_db_);
    task(id, sales_, "csv", (work() / "1.csv").string());
    const std::int64_t failing = task(id, broken, "csv", (work() / "2.csv").string());
    task(id, sales_, "json", (work() / "3.json").string());
    const std::vector<std::string> got = chunks(batch_generator(id));
    // {, start, count, content, report, ",", report, ",", report, "],", finish, last_error
    ASSERT_EQ(got.size(), 12u) << joined(got);
    EXPECT_EQ(got[5], ",");
    EXPECT_EQ(got[7], ",");
    const Json report = Json::parse(joined(got));
    ASSERT_EQ(report["content"].size(), 3u);
    EXPECT_EQ(report["content"][0]["error"], "");
    EXPECT_THAT(report["content"][1]["error"].get<std::string>(), HasSubstr("nothing_here"));
    EXPECT_TRUE(report["content"][1]["finish_time"].is_null());
    EXPECT_EQ(report["content"][2]["error"], "");
    // The last error of a batch speaks of the batch itself. A failed task shows only in its own
    // report and row, and the tasks after it still run.
    EXPECT_EQ(report["last_error"], "");
    EXPECT_EQ(row("batches", "batch_id", id)["last_error"], "");
    EXPECT_EQ(row("tasks", "task_id", failing)["error"], report["content"][1]["error"]);
}

TEST_F(Tasks, FailuresAfterTheReportBeganCloseTheObject) {
    // A local-context text that does not parse fails the ordering after the count.
    const std::int64_t unparsable = add_query("unparsable", "SELECT * FROM (", vaz_connection());
    const std::int64_t id = batch("broken order");
    task(id, unparsable, "csv", (work() / "x.csv").string());
    const std::vector<std::string> got = chunks(batch_generator(id));
    // The ordering fails after the count was sent but before the content array was opened, so the
    // report goes straight to the finish time and no "]," may appear.
    ASSERT_EQ(got.size(), 5u) << joined(got);
    EXPECT_EQ(got[2], "\"count\":1,");
    EXPECT_THAT(got[3], StartsWith("\"finish_time\":"));
    const Json report = Json::parse(joined(got));
    EXPECT_THAT(report["last_error"].get<std::string>(), HasSubstr("syntax error"));
    const sqlite::Row stored = row("batches", "batch_id", id);
    EXPECT_EQ(stored["last_error"], report["last_error"]);
    EXPECT_FALSE(stored["finish_time"].is_null());

    // A state database that fails while the content is open closes the content first.
    const std::int64_t later = batch("table gone");
    task(later, sales_, "csv", (work() / "y.csv").string());
    http::ChunkSource source = batch_generator(later);
    std::vector<std::string> head;
    for (int i = 0; i < 4; ++i) {
        std::string chunk;
        ASSERT_TRUE(source(chunk));
        head.push_back(chunk);
    }
    ASSERT_EQ(head[3], "\"content\":[");
    // Renaming the table makes the next access to the tasks fail, while the batches table still
    // works and can take the outcome.
    state_db()->exec("ALTER TABLE tasks RENAME TO tasks_away");
    std::vector<std::string> tail = chunks(source);
    ASSERT_EQ(tail.size(), 3u) << joined(tail);
    EXPECT_EQ(tail[0], "],");
    const Json closed = Json::parse(joined(head) + joined(tail));
    EXPECT_THAT(closed["last_error"].get<std::string>(), HasSubstr("no such table: tasks"));
    // The array was opened but no report was sent, so closing it leaves an empty list and the
    // joined text still parses.
    EXPECT_EQ(closed["content"], Json::array());
    EXPECT_EQ(row("batches", "batch_id", later)["last_error"], closed["last_error"]);
    state_db()->exec("ALTER TABLE tasks_away RENAME TO tasks");

    // A failure once the "," before a task is out fills the task's place with the failure.
    const std::int64_t pair = batch("second task fails");
    task(pair, sales_, "csv", (work() / "p1.csv").string());
    task(pair, sales_, "csv", (work() / "p2.csv").string());
    http::ChunkSource paired = batch_generator(pair);
    // Six chunks are the four before the reports, the first report and the comma.
    std::vector<std::string> first(6);
    for (std::string& chunk : first) ASSERT_TRUE(paired(chunk));
    ASSERT_EQ(first[5], ",");
    state_db()->exec("ALTER TABLE tasks RENAME TO tasks_away");
    // The table gets its name back before the checks, because the batches are read and written
    // through the same database and a failed ASSERT would leave the test early.
    const std::vector<std::string> rest = chunks(paired);
    state_db()->exec("ALTER TABLE tasks_away RENAME TO tasks");
    // The four chunks are the report that fills the gap, the end of the array, the finish time and
    // the last error. Without the first one, the comma already sent would stand before "]" and
    // break the JSON.
    ASSERT_EQ(rest.size(), 4u) << joined(rest);
    EXPECT_EQ(rest[1], "],");
    const Json filled = Json::parse(joined(first) + joined(rest));
    ASSERT_EQ(filled["content"].size(), 2u) << filled;
    EXPECT_EQ(filled["content"][0]["error"], "");
    // The substitute report repeats the error of the batch. Its start time is null because the
    // second task never began, which the missing p2.csv confirms.
    EXPECT_EQ(filled["content"][1]["error"], filled["last_error"]);
    EXPECT_TRUE(filled["content"][1]["start_time"].is_null());
    EXPECT_THAT(filled["last_error"].get<std::string>(), HasSubstr("no such table: tasks"));
    EXPECT_FALSE(fs::exists(work() / "p2.csv"));
}

TEST_F(Tasks, ALoopRunsNothingAndSaysSo) {
    // The root path of this connection is a file with the key C:\d\a, the same key that the first
    // task writes. In the raw string the doubled backslashes are JSON escapes, each pair standing
    // for one.
    const std::int64_t reader =
        state_db()->add_record("connections",
                               {{"connection_key", "reads-a"},
                                {"name", "a file"},
                                {"engine", "sqlite_test"},
                                {"custom_options", R"({"root_path": "C:\\d\\a.csv"})"}},
                               "connection_id");
    const std::int64_t reads_a = add_query("reads_a", "SELECT 1", reader);
    const std::int64_t id = batch("loop");
    task(id, reads_a, "csv", R"(C:\d\a.csv)");
    // This task has no part in the loop, yet it must not run either: the ordering covers the whole
    // batch or fails for all of it.
    task(id, sales_, "csv", (work() / "fine.csv").string());
    const Json report = Json::parse(joined(chunks(batch_generator(id))));
    // The count is sent before the ordering starts, so it includes both tasks although neither
    // runs.
    EXPECT_EQ(report["count"], 2);
    EXPECT_FALSE(report.contains("content"));
    EXPECT_EQ(report["last_error"], "Невозможно определить последовательность задач");
    EXPECT_FALSE(fs::exists(work() / "fine.csv"));
    EXPECT_FALSE(row("batches", "batch_id", id)["finish_time"].is_null());
}

TEST_F(Tasks, ACancelledRequestStartsNoFurtherTask) {
    const std::int64_t id = batch("two");
    task(id, sales_, "csv", (work() / "first.csv").string());
    const std::int64_t second = task(id, sales_, "csv", (work() / "second.csv").string());
    const Json finish_before = row("batches", "batch_id", id)["finish_time"];
    std::stop_source stop;
    http::ChunkSource source = batch_generator(id);
    // The scope ties the stop token to the work done under it, so the source sees the request
    // without being handed the token.
    const util::CancelScope scope(stop.get_token());
    std::string chunk;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(source(chunk));  // through the "," after report 1
    stop.request_stop();
    chunk.clear();
    // A cancellation leaves as an exception and is not turned into a last error: the report stays
    // unclosed, unlike after the failures tested above.
    EXPECT_THROW((void)source(chunk), util::Cancelled);
    EXPECT_TRUE(fs::exists(work() / "first.csv"));
    EXPECT_FALSE(fs::exists(work() / "second.csv"));
    // A null start time shows that the request is noticed before the second task begins, not in
    // the middle of its run.
    EXPECT_TRUE(row("tasks", "task_id", second)["start_time"].is_null());
    const sqlite::Row stored = row("batches", "batch_id", id);
    EXPECT_FALSE(stored["start_time"].is_null());
    // A cancelled batch keeps its new start time but gets no finish time, so its row does not look
    // like that of a completed run.
    EXPECT_EQ(stored["finish_time"], finish_before);
}

}  // namespace
}  // namespace vexa::catalogue::tasks
