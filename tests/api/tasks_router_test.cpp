// The /tasks router over a real state database and a SQLite file: statuses and answer shapes in
// one table, batches and tasks kept, listed and run through the routes, and no task left behind
// by its batch or its saved query.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/tasks.hpp"
#include "catalogue/tasks.hpp"
#include "query_router_env.hpp"
#include "state_database.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The 1 that opens the third group is fixed, so only a version 1 UUID in lower case matches.
// MatchesRegex compares the whole string, so anything before or after the key fails too.
constexpr const char* k_uuid1 = "[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

// Each test starts with empty task tables, the three routers, a SQLite file of two rows, a
// connection to it and one saved query named q. The tests then work through the routes and look
// into the state database where an answer alone would not prove enough.
class TaskRoutes : public QueryRouterTest {
  protected:
    // The base set-up comes first, as the steps after it build on its environment. The task tables
    // are made before any request, because the routes read and write them.
    void SetUp() override {
        QueryRouterTest::SetUp();
        catalogue::tasks::create_tables();
        make_api({api::connection::router(), api::query::router(), api::tasks::router()});
        const fs::path db =
            sqlite_file("data.db", {"CREATE TABLE t (id INTEGER, name TEXT)",
                                    "INSERT INTO t VALUES (1, 'один'), (2, 'two')"});
        // The connection key is the type and the path joined by a colon, so the path given here
        // and the one in the key must be the same string.
        add_connection("sqlite_test", db);
        connection_key_ = "sqlite_test:" + db.string();
        query_key_ = add_saved("q", "SELECT id, name FROM t ORDER BY id", connection_key_);
    }

    // The status is checked with EXPECT because a fatal ASSERT cannot stand in a function that
    // returns a value. After a failed add the test goes on with an empty key.
    std::string new_batch(const Json& body) {
        const Answer added = post("/tasks/batch_add", body);
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("batch_key", "");
    }
    // An empty query_key stands for the fixture's own saved query, so this helper cannot post a
    // task with an empty one; such cases have to write their body by hand.
    std::string new_task(const std::string& batch_key, const std::string& format,
                         const std::string& path, const std::string& query_key = {}) {
        const Answer added =
            post("/tasks/task_add", {{"query_key", query_key.empty() ? query_key_ : query_key},
                                     {"batch_key", batch_key},
                                     {"format", format},
                                     {"path", path}});
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("task_key", "");
    }
    // Reads the table itself and not a listing, so rows that a listing leaves out are counted as
    // well. The name is pasted into the SQL, so pass only a fixed table name.
    static std::int64_t count(const std::string& table) {
        return state_db()->get_single_value("SELECT count(*) FROM " + table).get<std::int64_t>();
    }

    std::string connection_key_;
    std::string query_key_;
};

// One real batch and one real task exist before the cases run. This lets a case combine a known
// key with a missing or wrong member, and gives the counts at the end something to compare with.
TEST_F(TaskRoutes, StatusesAndAnswerShapes) {
    const std::string batch = new_batch({{"name", "b"}});
    const std::string task = new_task(batch, "csv", (work() / "x.csv").string());
    const Json no_batch = {{"detail", "Batch not found"}};
    const Json no_task = {{"detail", "task not found"}};
    const Json no_query = {{"detail", "Query not found"}};
    // The inside of a JSON object without its braces, so that a case can add further members
    // before closing it.
    const std::string keys =
        R"("query_key": ")" + query_key_ + R"(", "batch_key": ")" + batch + "\"";
    // These two serve twice: dumped as the body that is sent, and as the "input" that the 422
    // answer must give back unchanged.
    const Json keys_only = Json::parse("{" + keys + "}");
    const Json with_format = Json::parse("{" + keys + R"(, "format": "csv"})");
    // Each row holds method, target, body, expected status and expected answer. A nullptr answer
    // is no expected value: the batch_list row has it although a batch exists and is listed.
    const StatusCase cases[] = {
        {"POST", "/tasks/batch_edit?batch_key=nope", R"({"name": "x"})", 404, no_batch},
        {"POST", "/tasks/batch_delete?batch_key=nope", "", 404, no_batch},
        {"POST", "/tasks/batch_run?batch_key=nope", "", 404, no_batch},
        {"POST", "/tasks/task_edit?task_key=nope", "{}", 404, no_task},
        {"POST", "/tasks/task_delete?task_key=nope", "", 404, no_task},
        // A body's keys: the query first, a missing one as unknown.
        {"POST", "/tasks/task_add", "{}", 404, no_query},
        {"POST", "/tasks/task_add", R"({"query_key": "nope", "batch_key": "nope"})", 404, no_query},
        {"POST", "/tasks/task_add", R"({"query_key": ")" + query_key_ + R"("})", 404, no_batch},
        {"POST", "/tasks/task_add", R"({"query_key": ")" + query_key_ + R"(", "batch_key": "x"})",
         404, no_batch},
        {"POST", "/tasks/task_edit?task_key=" + task, "{}", 404, no_query},
        // A task without a target or a format is refused, naming the member.
        {"POST",
         "/tasks/task_add",
         with_format.dump(),
         422,
         {{"detail", Json::array({{{"type", "missing"},
                                   {"loc", {"body", "path"}},
                                   {"msg", "Field required"},
                                   {"input", with_format}}})}}},
        {"POST",
         "/tasks/task_edit?task_key=" + task,
         keys_only.dump(),
         422,
         {{"detail", Json::array({{{"type", "missing"},
                                   {"loc", {"body", "format"}},
                                   {"msg", "Field required"},
                                   {"input", keys_only}}})}}},
        {"POST", "/tasks/task_add", "{" + keys + "}", 422, nullptr},
        {"POST", "/tasks/task_add", "{" + keys + R"(, "format": null, "path": "x"})", 422, nullptr},
        {"POST", "/tasks/task_add", "{" + keys + R"(, "format": "xml", "path": "x"})", 422,
         nullptr},
        // The request's own declarations.
        {"POST", "/tasks/batch_add", "{}", 422, nullptr},
        {"POST", "/tasks/batch_add", R"({"name": null})", 422, nullptr},
        {"POST", "/tasks/batch_edit", R"({"name": "x"})", 422, nullptr},
        {"POST", "/tasks/batch_edit?batch_key=" + batch, "", 422, nullptr},
        {"POST", "/tasks/task_run", "", 422, nullptr},
        {"POST", "/tasks/batch_run", "", 422, nullptr},
        {"GET", "/tasks/batch_list?x=1", "", 200, nullptr},
        // A run of no task is an answer of its own.
        {"POST",
         "/tasks/task_run?task_key=nope",
         "",
         200,
         {{"start_time", nullptr},
          {"finish_time", nullptr},
          {"error", "Не найдена задача 'nope'"}}},
        {"GET", "/tasks/task_list?batch_key=nope", "", 200, Json::array()},
    };
    expect_statuses(cases);
    // Nothing was written by the refusals.
    EXPECT_EQ(count("tasks"), 1);
    // The one row in each table is the batch and the task made at the top. A refused add that
    // still wrote would raise a count, and a delete that ignored its unknown key would lower it.
    EXPECT_EQ(count("batches"), 1);
    const std::vector<std::string> lines = new_log_lines();
    // A key that was sent is logged as it came, and one that was left out is logged as None. The
    // empty task_add body gives the query line with None, and the body with only a query_key gives
    // the item line with None.
    EXPECT_THAT(lines, Contains("INFO Item not found for nope"));
    EXPECT_THAT(lines, Contains("INFO Query not found for None"));
    EXPECT_THAT(lines, Contains("INFO Item not found for None"));
}

TEST_F(TaskRoutes, BatchesAreKeptAndEditedPartially) {
    // The batch_key in an add is not taken over: the answer carries a generated UUID and not
    // "mine".
    const std::string key = new_batch({{"name", "only a name"}, {"batch_key", "mine"}});
    EXPECT_THAT(key, MatchesRegex(k_uuid1));
    Json listed = get("/tasks/batch_list").body;
    // Members that were never set are listed as null and not left out, and a new batch has neither
    // times nor an error.
    EXPECT_EQ(listed, Json::parse(R"([{"batch_key": ")" + key + R"(", "name": "only a name",
        "description": null, "start_time": null, "finish_time": null, "last_error": null}])"));
    ASSERT_EQ(
        post("/tasks/batch_edit?batch_key=" + key, {{"name", "n"}, {"description", "d"}}).body,
        Json({{"status", "ok"}}));
    // Only the name is sent this time, so the description "d" from the edit before must survive.
    ASSERT_EQ(post("/tasks/batch_edit?batch_key=" + key, {{"name", "renamed"}}).status, 200);
    listed = get("/tasks/batch_list").body;
    EXPECT_EQ(listed[0]["batch_key"], key);
    EXPECT_EQ(listed[0]["name"], "renamed");
    EXPECT_EQ(listed[0]["description"], "d");
    // A batch_key in an edit is written to the row, unlike in an add. Sending the batch its own
    // key must therefore not count as a clash with itself.
    ASSERT_EQ(
        post("/tasks/batch_edit?batch_key=" + key, {{"name", "same"}, {"batch_key", key}}).status,
        200);
    EXPECT_EQ(get("/tasks/batch_list").body[0]["name"], "same");
    // A key that another batch has is refused by the table; the row stays.
    const std::string other = new_batch({{"name", "other"}});
    EXPECT_EQ(
        post("/tasks/batch_edit?batch_key=" + other, {{"name", "x"}, {"batch_key", key}}).status,
        500);
    // The refused edit also carried the name "x". Finding "other" here shows that no part of that
    // edit was stored.
    EXPECT_EQ(get("/tasks/batch_list").body[1]["name"], "other");
}

TEST_F(TaskRoutes, TasksAreKeptListedAndRun) {
    const std::string first = new_batch({{"name", "first"}});
    const std::string second = new_batch({{"name", "second"}});
    // The slash at the end makes the path a folder, and the run then names the file after the
    // saved query and the format: out/ with q and csv gives out/q.csv. Nothing in this test
    // creates the folder, so the run has to.
    const std::string folder = (work() / "out").string() + "/";
    const std::string a = new_task(first, "csv", folder);
    const std::string b = new_task(second, "json", (work() / "b.json").string());
    EXPECT_THAT(a, MatchesRegex(k_uuid1));
    const Json listed = get("/tasks/task_list").body;
    ASSERT_EQ(listed.size(), 2u);
    // Before the first run the error is null. After a good run it is an empty string, so the two
    // states can be told apart.
    EXPECT_EQ(listed[0], Json::parse(R"({"task_key": ")" + a + R"(", "query_key": ")" + query_key_ +
                                     R"(", "batch_key": ")" + first + R"(", "format": "csv",
        "path": ")" + folder + R"(", "start_time": null, "finish_time": null, "error": null})"));
    EXPECT_EQ(get("/tasks/task_list?batch_key=" + second).body.size(), 1u);

    const Answer ran = post("/tasks/task_run?task_key=" + a);
    ASSERT_EQ(ran.status, 200);
    EXPECT_EQ(ran.body["error"], "");
    EXPECT_TRUE(ran.body["finish_time"].is_string());
    EXPECT_TRUE(fs::exists(work() / "out" / "q.csv"));
    const Json after = get("/tasks/task_list?batch_key=" + first).body[0];
    EXPECT_EQ(after["error"], "");
    // The listed start time is in whole seconds, without a fraction.
    EXPECT_THAT(after["start_time"].get<std::string>(), Not(HasSubstr(".")));

    // An edit moves the task: only the given members change.
    ASSERT_EQ(post("/tasks/task_edit?task_key=" + a,
                   {{"query_key", query_key_}, {"batch_key", second}, {"format", "xlsx"}})
                  .status,
              200);
    // Both tasks are now in the second batch, and the edited one comes first because it was added
    // first. Its path was not in the edit and stays. The query_key had to be sent again, since an
    // edit without it answers 404.
    const Json moved = get("/tasks/task_list?batch_key=" + second).body;
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0]["format"], "xlsx");
    EXPECT_EQ(moved[0]["path"], folder);
    // Deleting the other task leaves one in the batch, which is why the batch run below reports a
    // count of 1.
    EXPECT_EQ(post("/tasks/task_delete?task_key=" + b).body, Json({{"status", "ok"}}));
    EXPECT_EQ(get("/tasks/task_list").body.size(), 1u);

    // The content holds the report of each task run. The moved task still has the same folder but
    // the new format, so it now writes q.xlsx beside the earlier q.csv.
    const Answer batch = post("/tasks/batch_run?batch_key=" + second);
    ASSERT_EQ(batch.status, 200);
    EXPECT_EQ(batch.body["count"], 1);
    EXPECT_EQ(batch.body["content"][0]["error"], "");
    EXPECT_TRUE(fs::exists(work() / "out" / "q.xlsx"));
}

// Three tasks are made, one in the doomed batch and two in the kept one. Deleting the batch leaves
// two, and deleting the fixture's query takes the one that used it, so only the task with the
// other query remains.
TEST_F(TaskRoutes, NoTaskOutlivesItsBatchOrItsQuery) {
    const std::string doomed = new_batch({{"name", "doomed"}});
    const std::string kept = new_batch({{"name", "kept"}});
    new_task(doomed, "csv", "a.csv");
    const std::string other_query = add_saved("other", "SELECT 1 AS n", connection_key_);
    new_task(kept, "csv", "b.csv");
    const std::string survivor = new_task(kept, "csv", "c.csv", other_query);
    EXPECT_EQ(post("/tasks/batch_delete?batch_key=" + doomed).body, Json({{"status", "ok"}}));
    EXPECT_EQ(count("tasks"), 2);
    ASSERT_EQ(get("/query/delete?query_key=" + query_key_).status, 200);
    const Json listed = get("/tasks/task_list").body;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["task_key"], survivor);
    // The listing above is not proof enough, because it also hides a task whose query is gone.
    // Counting the table shows that the row was really deleted.
    EXPECT_EQ(count("tasks"), 1);
}

TEST_F(TaskRoutes, AListingLeavesOutRowsStoredWithoutAQueryOrAPath) {
    const std::string batch = new_batch({{"name", "b"}});
    const std::string good = new_task(batch, "csv", "a.csv");
    // The rows below go straight into the table, which links to a batch by its numeric id, while
    // the routes speak only of keys. The result is dereferenced unchecked, so the batch must exist
    // by now.
    const std::int64_t batch_id = *catalogue::tasks::get_batch_id(batch);
    // As earlier versions could leave them.
    state_db()->add_record("tasks", {{"task_key", "no-path"},
                                     {"query_id", 1},
                                     {"batch_id", batch_id},
                                     {"format", "csv"},
                                     {"path", nullptr}});
    // No saved query has the id 999, and the table takes the row all the same. The run further
    // down names this id in its error.
    state_db()->add_record("tasks", {{"task_key", "no-query"},
                                     {"query_id", 999},
                                     {"batch_id", batch_id},
                                     {"format", "csv"},
                                     {"path", "x.csv"}});
    // The table holds three rows by now. The two incomplete ones must neither appear nor turn the
    // whole listing into an error.
    const Answer listed = get("/tasks/task_list");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body.size(), 1u);
    EXPECT_EQ(listed.body[0]["task_key"], good);
    // They still run, and say why they fail.
    EXPECT_EQ(post("/tasks/task_run?task_key=no-query").body["error"], "Не найден запрос '999'");
}

}  // namespace
}  // namespace vexa::test
