// The /query and /variable routers over a real state database and SQLite files: statuses and
// answer shapes in one table, the refusals of add, partial edits, list and info rows, runs with
// limits and filters, result files read back, and the variables' life cycle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "catalogue/data_model_store.hpp"
#include "catalogue/query_store.hpp"
#include "duck/connection.hpp"
#include "query_router_env.hpp"
#include "sqlengines/vaz.hpp"
#include "state_database.hpp"

namespace vexa::test {
namespace {

using ::testing::ElementsAre;

// Counts the connections to the state database that are opened while it lives, and the
// statements they run (connections opened before it are not seen, so the idle pooled ones are
// closed when it starts).
class StateDbProbe {
  public:
    // The counters are reset and switched on first, then the hook is registered, and the idle
    // connections are released last. Thus the next use of the state database has to open a new
    // connection, and that one passes through on_open.
    StateDbProbe() {
        Seen& seen = this->seen();
        {
            // The lock ends with this block because on_open and on_statement take the same mutex,
            // which is not recursive. Holding it while connections are opened or closed could
            // block this thread on itself.
            std::scoped_lock lock(seen.mutex);
            seen.opens = 0;
            seen.statements.clear();
            // Stored in canonical form, and on_open does the same to the name SQLite reports, so
            // two spellings of one path compare equal.
            seen.path = std::filesystem::weakly_canonical(state_db()->get_full_db_path());
            seen.active = true;
        }
        // SQLite runs such a hook for each connection opened in the process, whatever its file, so
        // on_open has to pick out the state database. The cast is needed because the API takes a
        // plain function pointer and calls it with the real arguments.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
        state_db()->release_idle();
    }
    // Stops new connections from being hooked, then switches recording off. Connections already
    // traced keep their callback, which finds `active` false and records nothing.
    ~StateDbProbe() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open));
        std::scoped_lock lock(seen().mutex);
        seen().active = false;
    }
    // A copy would cancel the hook and stop the recording when it is destroyed, while the first
    // probe is still in use. The counters are static as well, so only one probe may live at a
    // time.
    StateDbProbe(const StateDbProbe&) = delete;
    StateDbProbe& operator=(const StateDbProbe&) = delete;

    int opens() const {
        std::scoped_lock lock(seen().mutex);
        return seen().opens;
    }
    //! The statements run that read or change `table` ("FROM queries", "INTO fields", ...).
    int statements_on(const std::string& table) const {
        // Counts a statement once, however often it names the table. The table must follow one of
        // the four upper-case words and be followed by a space, a quote or the end of the text:
        // "DELETE FROM fields WHERE ..." counts for `fields`, while "FROM fields_old" does not.
        std::scoped_lock lock(seen().mutex);
        int count = 0;
        for (const std::string& sql : seen().statements) {
            for (const char* word : {"FROM ", "INTO ", "UPDATE ", "JOIN "}) {
                if (sql.find(word + table + " ") != std::string::npos ||
                    sql.find(word + table + "\"") != std::string::npos ||
                    sql.ends_with(word + table)) {
                    ++count;
                    // Leaves the loop over the words, so a statement such as "INSERT INTO t SELECT
                    // ... FROM t" adds one and not two.
                    break;
                }
            }
        }
        return count;
    }

  private:
    // What the hooks and the probe share. The hooks are static and get no probe, so they reach
    // this through seen(). The mutex guards the other members, since connections may be used on
    // other threads.
    struct Seen {
        std::mutex mutex;
        bool active = false;
        std::filesystem::path path;
        int opens = 0;
        std::vector<std::string> statements;
    };
    // Never destroyed: a connection that outlives the probe may still report to it.
    static Seen& seen() {
        // A local static is initialised once, even if several threads come here together.
        static Seen* const instance = new Seen;
        return *instance;
    }
    // Answers SQLITE_OK on every path, because an error from an auto extension makes the opening
    // of the connection itself fail.
    static int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
        const char* file = sqlite3_db_filename(db, "main");
        // In-memory and temporary databases have no file name, so they cannot be the state
        // database.
        if (file == nullptr || *file == 0) return SQLITE_OK;
        Seen& seen = StateDbProbe::seen();
        std::scoped_lock lock(seen.mutex);
        if (!seen.active || std::filesystem::weakly_canonical(file) != seen.path) return SQLITE_OK;
        ++seen.opens;
        // The callback fires when a prepared statement begins to run, so one that is prepared once
        // and run twice is recorded twice. No context is passed, as on_statement finds the shared
        // state by itself.
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    // For this event the third argument is the statement. Its text belongs to SQLite and is
    // therefore copied into a string; it is the text as prepared, with parameter names in place of
    // the bound values.
    static int on_statement(unsigned, void*, void* statement, void*) {
        Seen& seen = StateDbProbe::seen();
        std::scoped_lock lock(seen.mutex);
        if (seen.active)
            seen.statements.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    }
};

// Two connections to one file that differ in their engine. Under the role model used below, the
// role "user" may write queries on the one of `local_key_` but not on the one of `sql_key_`, so a
// test chooses between allowed and refused by the key alone.
class QueryRoutes : public QueryRouterTest {
  protected:
    void SetUp() override {
        QueryRouterTest::SetUp();
        // The third name is NULL, so runs and exports also show how an empty value is written.
        db_ = sqlite_file("data.db", {"CREATE TABLE t (id INTEGER, name TEXT)",
                                      "INSERT INTO t VALUES (1, 'один'), (2, 'two'), (3, NULL)"});
        add_connection("sqlite_test", db_);
        add_connection("sqlite_sql_test", db_);
        // The keys are composed by hand as engine name, colon and path, and have to match those
        // under which add_connection stores the two connections.
        local_key_ = "sqlite_test:" + db_.string();
        sql_key_ = "sqlite_sql_test:" + db_.string();
    }

    // The whole row as it is in the table, past the routes, or null when no query has the key.
    // Tests use the null to check that a key is gone.
    Json stored(const std::string& key) const {
        const auto rows =
            state_db()->execute("SELECT * FROM queries WHERE query_key=:k", {{"k", key}});
        return rows.empty() ? Json(nullptr) : rows.front();
    }

    // Opened in binary mode so that line ends arrive unchanged; the CSV check depends on "\r\n". A
    // file that cannot be opened gives an empty string, which then fails the comparison.
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path db_;
    std::string local_key_;
    std::string sql_key_;
};

TEST_F(QueryRoutes, StatusesAndAnswerShapes) {
    // This query and the variable `v` have to exist, because some rows test refusals that come
    // after the lookup. Editing variable `nope` with an empty body gives 404, while the same body
    // for `v` gets as far as the body check and gives 422.
    const std::string key = add_saved("q", "SELECT id FROM t", local_key_);
    ASSERT_EQ(post("/variable/add", {{"name", "v"}, {"is_string", false}, {"val", "1"}}).status,
              200);
    // A missing query or variable is answered with a bare "detail". A missing connection has the
    // longer KnownError shape, with the key in its "info".
    const Json not_found = {{"detail", "Query not found"}};
    const Json var_not_found = {{"detail", "Variable not found"}};
    // Each row expects a refusal, 400, 404 or 422, so no row should change what is stored and the
    // rows do not depend on their order.
    const StatusCase cases[] = {
        {"GET", "/query/get_fields?query_key=nope", "", 404, not_found},
        {"GET", "/query/delete?query_key=nope", "", 404, not_found},
        {"POST", "/query/execute?query_key=nope", "", 404, not_found},
        {"GET", "/query/export_data?query_key=nope&path=x.csv", "", 404, not_found},
        {"POST", "/query/edit?query_key=nope", "{}", 404, not_found},
        {"GET", "/query/info?query_key=nope", "", 404, not_found},
        {"POST",
         "/query/add",
         R"({"name": "n", "query": "SELECT 1", "connection_key": "nope", "description": null})",
         404,
         {{"type", "KnownError"},
          {"message", "Connection not found"},
          {"info", {{"key", "nope"}}}}},
        {"POST",
         "/query/edit?query_key=" + key,
         R"({"connection_key": "nope"})",
         404,
         {{"type", "KnownError"},
          {"message", "Connection not found"},
          {"info", {{"key", "nope"}}}}},
        // The dependency's 404 wins over the route's own parameters...
        {"GET", "/query/export_data?query_key=nope&fmt=pdf", "", 404, not_found},
        {"POST", "/query/execute?query_key=nope&limit=many", "", 404, not_found},
        // ...but not over a body that is no JSON.
        {"POST", "/query/execute?query_key=nope", "{oops", 422, nullptr},
        // Missing and ill-typed parameters.
        {"POST", "/query/add", R"({"name": "n", "query": "x", "connection_key": "k"})", 422,
         nullptr},
        {"POST", "/query/edit", "{}", 422, nullptr},
        {"GET", "/query/get_fields", "", 422, nullptr},
        {"GET", "/query/info", "", 422, nullptr},
        {"POST", "/query/execute?query_key=" + key + "&limit=many", "", 422, nullptr},
        {"POST", "/query/execute?query_key=" + key, R"({"filter_type": "keep_one"})", 422, nullptr},
        {"POST", "/query/execute?query_key=" + key, R"([{"filter_type": "drop", "column": "id",
          "value": 1}])",
         422, nullptr},
        {"GET", "/query/export_data?query_key=" + key + "&path=x&fmt=pdf", "", 422, nullptr},
        {"GET", "/query/export_data?query_key=" + key, "", 422, nullptr},
        // Variables.
        {"POST",
         "/variable/add",
         R"({"name": "v", "is_string": false, "val": "2"})",
         400,
         {{"detail", "Name already exists"}}},
        {"POST", "/variable/add", R"({"name": "w", "is_string": false})", 422, nullptr},
        {"POST", "/variable/add", R"({"name": "w", "is_string": [], "val": "1"})", 422, nullptr},
        {"POST", "/variable/edit?name=nope", R"({"name": "w", "is_string": false, "val": "1"})",
         404, var_not_found},
        {"POST", "/variable/edit?name=nope", "{}", 404, var_not_found},
        {"POST", "/variable/edit?name=v", "{}", 422, nullptr},
        {"GET", "/variable/delete?name=nope", "", 404, var_not_found},
        {"GET", "/variable/delete", "", 422, nullptr},
        {"GET", "/variable/show", "", 422, nullptr},
    };
    expect_statuses(cases);
}

// Most requests here break two rules at once, so the answer tells which one is checked first. The
// order that comes out is connection, role, existing name, then the "@" rule.
TEST_F(QueryRoutes, AddRefusesInItsOrder) {
    // Edit does not apply the "@" rule, so a stored name may hold one.
    const std::string key = add_saved("taken", "SELECT 1", local_key_);
    ASSERT_EQ(post("/query/edit?query_key=" + key, {{"name", "taken@x"}}).status, 200);
    // The 1 that opens the third group is the version digit of a UUID, so the keys are of the
    // time-based version 1.
    EXPECT_THAT(key, ::testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
    const auto add = [&](const std::string& name, const std::string& connection_key) {
        return post("/query/add", {{"name", name},
                                   {"query", "SELECT 2"},
                                   {"connection_key", connection_key},
                                   {"description", "d"}});
    };
    // The existing name wins over "@".
    Answer answer = add("taken@x", local_key_);
    // These two refusals travel with HTTP status 200 and report the error in the body. For an
    // existing name the body also gives the key of the query that holds it.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (Json{{"status", "error"},
                                 {"message", "Query taken@x already exists"},
                                 {"query_key", key}}));
    answer = add("new@x", local_key_);
    EXPECT_EQ(answer.body,
              (Json{{"status", "error"}, {"message", "Variables are not allowed in query name"}}));

    // From here the requests run under a role model; the queries above were saved without one.
    use_roles({.role_model = "user/dev", .role = "user"});
    // The role before the name; the connection before the role.
    answer = add("taken@x", sql_key_);
    // The name is taken as well, yet the answer is 403, so the role is checked before the name.
    // With the unknown connection below it is 404, so the connection is looked up before the role.
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, (Json{{"detail", "Access denied by role"}}));
    EXPECT_EQ(add("taken@x", "nope").status, 404);
    // A connection of a kind that the role model does not restrict takes new queries.
    answer = add("fine", local_key_);
    EXPECT_EQ(answer.body.value("status", ""), "ok") << answer.text;
    const Json row = stored(answer.body["query_key"]);
    EXPECT_EQ(row["name"], "fine");
    EXPECT_EQ(row["description"], "d");
    EXPECT_TRUE(row["author"].is_string());
    // One row for "taken@x" and one for "fine": none of the refused requests left anything behind.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM queries"), 2);
}

TEST_F(QueryRoutes, EditChangesOnlyWhatTheBodySets) {
    const std::string key = add_saved("q", "SELECT id FROM t", local_key_);
    const Json before = stored(key);

    ASSERT_EQ(post("/query/edit?query_key=" + key, {{"description", "about"}}).status, 200);
    Json after = stored(key);
    EXPECT_EQ(after["description"], "about");
    // Puts the old description back into the copy, so that a single comparison covers all the
    // other columns.
    after["description"] = before["description"];
    EXPECT_EQ(after, before) << "text, name, key, connection and signature stay";

    // An empty text is stored as it comes, without the role check and without signing.
    use_roles({.role_model = "user/dev", .role = "user", .author = "mallory"});
    // The role may not write on this connection, but the empty text skips that check, so the move
    // goes through. The author stays because nothing is signed.
    ASSERT_EQ(
        post("/query/edit?query_key=" + key, {{"query", ""}, {"connection_key", sql_key_}}).status,
        200);
    after = stored(key);
    EXPECT_EQ(after["query"], "");
    EXPECT_EQ(after["author"], before["author"]);
    EXPECT_NE(after["connection_id"], before["connection_id"]);

    // A new text on a connection the role may not write on: refused, nothing changes.
    const Answer refused =
        post("/query/edit?query_key=" + key, {{"query", "SELECT 2"}, {"name", "renamed"}});
    EXPECT_EQ(refused.status, 403);
    // The new name was in the same request and is not stored either: the role is checked before
    // anything is written.
    EXPECT_EQ(stored(key), after);

    // Back on a connection the role may write on: signed again, renamed, and a new key.
    const Answer edited = post("/query/edit?query_key=" + key, {{"query", "SELECT 3"},
                                                                {"name", "renamed"},
                                                                {"query_key", "new-key"},
                                                                {"connection_key", local_key_}});
    EXPECT_EQ(edited.body, (Json{{"status", "ok"}}));
    EXPECT_TRUE(stored(key).is_null());
    after = stored("new-key");
    EXPECT_EQ(after["name"], "renamed");
    EXPECT_EQ(after["query"], "SELECT 3");
    // Only the start is compared: the author given to use_roles, followed by " at ".
    EXPECT_THAT(after["author"].get<std::string>(), ::testing::StartsWith("mallory at "));
    EXPECT_EQ(after["connection_id"], before["connection_id"]);

    // A body that sets nothing changes nothing.
    EXPECT_EQ(post("/query/edit?query_key=new-key", Json::object()).body, (Json{{"status", "ok"}}));
    EXPECT_EQ(stored("new-key"), after);
    // Another query's name is refused by the table.
    add_saved("other", "SELECT 1", local_key_);
    // Edit does not look for the name beforehand as add does, so the same clash that add reports
    // with status 200 and an error body ends here as a 500.
    EXPECT_EQ(post("/query/edit?query_key=new-key", {{"name", "other"}}).status, 500);
}

TEST_F(QueryRoutes, ListAndInfoRows) {
    const std::string key = add_saved("q", "SELECT id FROM t", sql_key_);
    const std::string orphan = add_saved("orphan", "SELECT 1", local_key_);
    // Written straight into the table, because the routes answer 404 for an unknown connection. No
    // connection has the id 999, so the query is left without one.
    state_db()->exec("UPDATE queries SET connection_id = 999 WHERE query_key=:k", {{"k", orphan}});

    Answer list = get("/query/list");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body.size(), 2u) << list.text;
    // `first` and `second` refer into `list.body` and must not be used once `list` is assigned
    // again below.
    const Json& first = list.body[0];
    std::vector<std::string> names;
    for (const auto& [name, value] : first.items()) names.push_back(name);
    // The order of the keys in the answer is part of what is checked, not only their presence.
    EXPECT_THAT(names,
                ElementsAre("name", "query_key", "query", "connection_name", "connection_key",
                            "description", "author", "engine", "allow_write"));
    EXPECT_EQ(first["query_key"], key);
    EXPECT_EQ(first["connection_key"], sql_key_);
    EXPECT_EQ(first["engine"], "sqlite_sql_test");
    EXPECT_EQ(first["allow_write"], true);
    const Json& second = list.body[1];
    // The query is still listed, with nulls in the columns that come from the connection.
    EXPECT_TRUE(second["connection_name"].is_null());
    EXPECT_TRUE(second["connection_key"].is_null());
    EXPECT_TRUE(second["engine"].is_null());
    EXPECT_EQ(second["allow_write"], true) << "no role model";

    use_roles({.role_model = "user/dev", .role = "user"});
    list = get("/query/list");
    // The rows themselves did not change: allow_write is worked out for each request from the role
    // in force.
    EXPECT_EQ(list.body[0]["allow_write"], false);
    EXPECT_EQ(list.body[1]["allow_write"], false) << "a query without connection";

    const Answer info = get("/query/info?query_key=" + key);
    ASSERT_EQ(info.status, 200);
    names.clear();
    for (const auto& [name, value] : info.body.items()) names.push_back(name);
    // Compared with the list, a single query also shows the parts of its signature and whether
    // that signature is valid.
    EXPECT_THAT(names, ElementsAre("name", "query_key", "query", "description", "author",
                                   "author_pub", "author_sign", "query_sign", "connection_name",
                                   "connection_key", "engine", "allow_write", "signature_valid"));
    EXPECT_EQ(info.body["allow_write"], false);
    EXPECT_EQ(info.body["signature_valid"], false) << "unsigned under a role model";
    use_roles({});
    // The same stored row as two lines above. Without a role model an unsigned query counts as
    // valid; under one it does not.
    EXPECT_EQ(get("/query/info?query_key=" + key).body["signature_valid"], true);
}

TEST_F(QueryRoutes, ExecuteStreamsWithLimitsAndFilters) {
    const std::string key = add_saved("q", "SELECT id, name FROM t ORDER BY id", local_key_);
    // Runs the query with extra parameters and a filter body, and checks that the report has no
    // error. The default "?" makes a report without the "error" key fail too.
    const auto rows = [&](const std::string& query, const Json& body = nullptr) {
        const Answer answer = post("/query/execute?query_key=" + key + query, body);
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body.value("error", "?"), "") << answer.text;
        return answer.body;
    };
    Json answer = rows("");
    std::vector<std::string> names;
    for (const auto& [name, value] : answer.items()) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("elapsed", "data", "error", "traceback", "rows", "meta"));
    // The inner braces start with a number, so they become arrays and not key-value pairs: each
    // row is a list of values in column order.
    EXPECT_EQ(answer["data"], (Json{{1, "один"}, {2, "two"}, {3, nullptr}}));
    EXPECT_EQ(answer["rows"], 3);
    EXPECT_EQ(answer["meta"][0]["column_name"], "id");
    EXPECT_EQ(rows("&limit=2")["data"].size(), 2u);
    // A limit of 0 means no limit, so all three rows come back, where limit=2 gives two. An empty
    // filter list has no effect either.
    EXPECT_EQ(rows("&limit=0")["data"].size(), 3u);
    EXPECT_EQ(rows("", Json::array())["data"].size(), 3u);
    // Drops the row with id 2 and keeps 1 and 3. The keep_one filter below does the opposite: of
    // the three names only "two" matches, so one row is left.
    EXPECT_EQ(
        rows("", Json::array(
                     {{{"filter_type", "remove_one"}, {"column", "id"}, {"value", 2}}}))["data"],
        (Json{{1, "один"}, {3, nullptr}}));
    EXPECT_EQ(
        rows("",
             Json::array(
                 {{{"filter_type", "keep_one"}, {"column", "name"}, {"value", "two"}}}))["data"],
        (Json{{2, "two"}}));
    // The run recorded the columns.
    EXPECT_EQ(get("/query/get_fields?query_key=" + key).body.size(), 2u);

    // Runs that cannot start answer a report with the reason.
    const std::string empty = add_saved("empty", "@nothing", local_key_);
    Answer refused = post("/query/execute?query_key=" + empty);
    // The status is still 200: the failure is told by the "error" of a report that has the usual
    // keys and no rows. A client has to read that field and not just the status.
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, (Json{{"meta", Json::array()},
                                  {"data", Json::array()},
                                  {"rows", 0},
                                  {"elapsed", 0},
                                  {"error", "Empty query"},
                                  {"traceback", ""}}));
    // Saved while no role model is set, so it carries no valid signature. The same query is
    // refused once the roles are switched on.
    const std::string unsigned_sql = add_saved("sql", "SELECT 1", sql_key_);
    use_roles({.role_model = "user/dev", .role = "user"});
    refused = post("/query/execute?query_key=" + unsigned_sql);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body["error"], "Invalid query signature, execution aborted");
    EXPECT_EQ(refused.body["rows"], 0);
}

// A run reads its query, its connection and the connection's credential item once each, the
// last two on one connection.
TEST_F(QueryRoutes, ARunReadsEachStoredRowOnce) {
    const std::string key = add_saved("q", "SELECT id, name FROM t ORDER BY id", local_key_);
    // Created after the query is saved, so that the statements of the add are not counted, only
    // those of the run.
    const StateDbProbe probe;
    const Answer answer = post("/query/execute?query_key=" + key);
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["rows"], 3);
    EXPECT_EQ(probe.statements_on("queries"), 1);
    EXPECT_EQ(probe.statements_on("connections"), 1);
    EXPECT_EQ(probe.statements_on("auth_data"), 1);
    // The column list is read, and replaced in one transaction when it differs.
    EXPECT_EQ(probe.statements_on("fields"), 4);
    // The query's row, its connection's row with the credential item and the column list are
    // three scopes in turn, which take one pooled connection one after the other.
    EXPECT_EQ(probe.opens(), 1);
}

TEST_F(QueryRoutes, ExecuteStreamsAResultOfManyPieces) {
    // A few MB: the answer travels in several gathered pieces.
    const std::string key = add_saved(
        "many",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
        "SELECT x, 'row number ' || x AS label FROM c",
        local_key_);
    // The explicit 0 lifts the row limit, so that all 200000 rows are sent.
    const Answer answer = post("/query/execute?query_key=" + key + "&limit=0");
    ASSERT_EQ(answer.status, 200);
    // The bound is 3 * 2^20 = 3145728 bytes, well below the expected size, so it does not depend
    // on the exact spacing of the JSON.
    EXPECT_GT(answer.text.size(), std::size_t{3} << 20);
    ASSERT_EQ(answer.body["data"].size(), 200000u);
    // Row 200000 has the index 199999. The check of the size above has to stop the test first if
    // rows are missing.
    EXPECT_EQ(answer.body["data"][199999], Json::array({200000, "row number 200000"}));
    EXPECT_EQ(answer.body["rows"], 200000);
}

TEST_F(QueryRoutes, GetFieldsRunsOnceAndDeleteRemovesTheQuery) {
    const std::string key = add_saved("q", "SELECT id, name FROM t", local_key_);
    // The query has not been executed through the routes before, so the columns have to be found
    // by this request.
    const Answer fields = get("/query/get_fields?query_key=" + key);
    ASSERT_EQ(fields.status, 200);
    ASSERT_EQ(fields.body.size(), 2u) << fields.text;
    EXPECT_EQ(fields.body[0][0], "id");
    EXPECT_EQ(fields.body[1][0], "name");

    ASSERT_EQ(post("/variable/add",
                   {{"name", "bound"}, {"is_string", true}, {"val", ""}, {"query_key", key}})
                  .status,
              200);
    // The binding is visible as the query's name; after the delete the same field has to be null.
    EXPECT_EQ(get("/variable/list").body[0]["query_name"], "q");
    // A source and a link of a model on the query go with it; the model's other link stays.
    const std::int64_t query_id = *catalogue::query_store::get_query_id({.key = key});
    const std::int64_t model = catalogue::data_model_store::add_model("m", "mk", true);
    // The model is filled through the store, since the application of this fixture has no model
    // routes. One link has the query on its right side. The other joins 4242 and 4243, neither of
    // which is the query, and is the one that must remain.
    catalogue::data_model_store::put_source(model, query_id, true);
    (void)catalogue::data_model_store::add_link(model, 4242, "a", query_id, "id");
    (void)catalogue::data_model_store::add_link(model, 4242, "a", 4243, "b");
    EXPECT_EQ(get("/query/delete?query_key=" + key).body, (Json{{"status", "ok"}}));
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM model_content"), 0);
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM model_link"), 1);
    EXPECT_TRUE(stored(key).is_null());
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM fields"), 0);
    // The key no longer selects anything, so a repeated delete is a 404 and not a silent success.
    EXPECT_EQ(get("/query/delete?query_key=" + key).status, 404);
    // The variable is unbound: the next query given the id must not compute it.
    EXPECT_TRUE(state_db()->get_single_value("SELECT query_id FROM user_var").is_null());
    EXPECT_TRUE(get("/variable/list").body[0]["query_name"].is_null());
}

TEST_F(QueryRoutes, ExportWritesTheFileNamedAfterTheQuery) {
    const std::string key = add_saved("report", "SELECT id, name FROM t ORDER BY id", local_key_);
    const std::filesystem::path out = work() / "out";
    std::filesystem::create_directories(out);

    // `out` is an existing folder, so the file in it is named after the query and the format:
    // "report" with json gives "report.json".
    Answer answer =
        get("/query/export_data?query_key=" + key + "&path=" + out.string() + "&fmt=json");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body, (Json{{"status", "ok"}}));
    EXPECT_EQ(read_file(out / "report.json"),
              R"([{"id":1,"name":"один"},{"id":2,"name":"two"},{"id":3,"name":null}])");

    // Here the path names a file, which is used as it stands. Without `fmt` the result is written
    // as CSV.
    answer = get("/query/export_data?query_key=" + key + "&path=" + (out / "r.csv").string());
    ASSERT_EQ(answer.status, 200) << answer.text;
    // Lines end in "\r\n", the last one too, and the NULL name becomes an empty field, so the last
    // row is "3,". In the JSON file the same value is null.
    EXPECT_EQ(read_file(out / "r.csv"), "id,name\r\n1,один\r\n2,two\r\n3,\r\n");

    // A query that cannot run: 400 with its reason, the folder made all the same.
    const std::string unsigned_sql = add_saved("sql", "SELECT 1", sql_key_);
    use_roles({.role_model = "user/dev", .role = "user"});
    // Neither folder exists yet. The "/" added to the path below marks it as a folder, which a
    // path that does not exist could not show by itself.
    const std::filesystem::path fresh = work() / "fresh" / "sub";
    answer = get("/query/export_data?query_key=" + unsigned_sql + "&path=" + fresh.string() +
                 "/&fmt=xlsx");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, (Json{{"detail", "Invalid query signature, execution aborted"}}));
    EXPECT_TRUE(std::filesystem::is_directory(fresh));
    // The name the file would have had. The refusal comes before any result is written, so only
    // the folder is there.
    EXPECT_FALSE(std::filesystem::exists(fresh / "sql.xlsx"));
}

TEST_F(QueryRoutes, ClearContextAnswersTheContextsViews) {
    EXPECT_EQ(get("/query/clear_context").body,
              (Json{{"status", "ok"}, {"tables", Json::array()}}));
    // Makes the view directly in the shared context, without saving or running a query.
    sqlengines::vaz_context()->with_connection(
        [](duck::Connection& connection) { connection.execute("CREATE VIEW seen AS SELECT 1"); });
    EXPECT_EQ(get("/query/clear_context").body, (Json{{"status", "ok"}, {"tables", {"seen"}}}));
    // A second call answers the same view: the route lists the views but does not drop them.
    EXPECT_EQ(get("/query/clear_context").body["tables"], Json({"seen"})) << "views stay";
}

TEST_F(QueryRoutes, ExecuteIsDescribedWithItsReport) {
    // Reads the description the application generates from its routes; no request is sent.
    const Json& execute = api_->openapi()["paths"]["/query/execute"]["post"];
    EXPECT_EQ(execute["description"],
              "Execute query\n- **query_key**: query key\n- **limit**:\n"
              "- **common_filter**: apply filter to result");
    // The schema is only a reference, so the Report component read next is what describes the
    // answer.
    EXPECT_EQ(execute["responses"]["200"]["content"]["application/json"]["schema"],
              (Json{{"$ref", "#/components/schemas/Report"}}));
    const Json& report = api_->openapi()["components"]["schemas"]["Report"];
    std::vector<std::string> fields;
    for (const auto& [name, schema] : report["properties"].items()) fields.push_back(name);
    // This is the order of the declared schema. The streamed report has the same six keys in
    // another order, starting with "elapsed" and ending with "meta", as the execute test checks.
    EXPECT_THAT(fields, ElementsAre("meta", "data", "rows", "elapsed", "error", "traceback"));
    EXPECT_EQ(report["properties"]["elapsed"],
              (Json{{"type", "number"}, {"title", "Elapsed"}, {"default", 0}}));
    EXPECT_EQ(report["properties"]["meta"]["items"],
              (Json{{"$ref", "#/components/schemas/QueryField"}}));
    // Routes without a model answer any JSON.
    EXPECT_EQ(api_->openapi()["paths"]["/query/list"]["get"]["responses"]["200"]["content"]
                             ["application/json"]["schema"],
              Json::object());
}

TEST_F(QueryRoutes, VariablesLifeCycle) {
    // Its one row has the name "two", which becomes the value of the variable bound to it below.
    const std::string key = add_saved("first", "SELECT name FROM t WHERE id = 2", local_key_);
    const auto add = [&](const Json& body) { return post("/variable/add", body); };
    EXPECT_EQ(add({{"name", "n"}, {"is_string", false}, {"val", "1"}}).body,
              (Json{{"status", "ok"}}));
    // An unknown query key is not an error here: the variable is stored without a binding, and the
    // list shows null for its query.
    EXPECT_EQ(
        add({{"name", "s"}, {"is_string", true}, {"val", "it's"}, {"query_key", "nope"}}).status,
        200);
    // Names are not limited to letters and digits; a space and "!" are accepted.
    EXPECT_EQ(add({{"name", "odd name!"}, {"is_string", true}, {"val", "x"}}).status, 200);
    EXPECT_EQ(add({{"name", "q"}, {"is_string", true}, {"val", ""}, {"query_key", key}}).status,
              200);
    // The variables come in the order in which they were added, and is_string is 0 or 1. The bound
    // one still lists its stored empty value, not the result of its query.
    EXPECT_EQ(
        get("/variable/list").body,
        (Json{{{"name", "n"}, {"is_string", 0}, {"val", "1"}, {"query_name", nullptr}},
              {{"name", "s"}, {"is_string", 1}, {"val", "it's"}, {"query_name", nullptr}},
              {{"name", "odd name!"}, {"is_string", 1}, {"val", "x"}, {"query_name", nullptr}},
              {{"name", "q"}, {"is_string", 1}, {"val", ""}, {"query_name", "first"}}}));

    const auto show = [&](const std::string& s) {
        const Answer answer = get("/variable/show?s=" + s);
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body.value("status", ""), "ok");
        return answer.body.value("data", "?");
    };
    EXPECT_EQ(show("plain%20text"), "plain text");
    // Decoded, the text is "a=@n b=@s c=@q d=@zzz.". `n` is no string and goes in bare as 1; `s`
    // is quoted with its apostrophe doubled; `q` takes "two" from its query and is quoted; `zzz`
    // is unknown and leaves nothing. The final dot is not part of the name and stays.
    EXPECT_EQ(show("a%3D%40n%20b%3D%40s%20c%3D%40q%20d%3D%40zzz."), "a=1 b='it''s' c='two' d=.");

    // Edit renames the variable its query parameter selects and keeps the binding.
    EXPECT_EQ(
        post("/variable/edit?name=q", {{"name", "r"}, {"is_string", false}, {"val", "9"}}).body,
        (Json{{"status", "ok"}}));
    // The body has no query_key, yet the binding to "first" is still there, and the variable keeps
    // its place in the list.
    EXPECT_EQ(get("/variable/list").body[3],
              (Json{{"name", "r"}, {"is_string", 0}, {"val", "9"}, {"query_name", "first"}}));
    // The same request again: after the rename there is no variable `q` left to select.
    EXPECT_EQ(
        post("/variable/edit?name=q", {{"name", "r"}, {"is_string", false}, {"val", "9"}}).status,
        404);
    // Add answers 400 for a name in use, while a rename to one ends as a 500.
    EXPECT_EQ(
        post("/variable/edit?name=r", {{"name", "n"}, {"is_string", false}, {"val", "9"}}).status,
        500)
        << "the name of another variable";

    EXPECT_EQ(get("/variable/delete?name=n").body, (Json{{"status", "ok"}}));
    EXPECT_EQ(get("/variable/list").body.size(), 3u);
    // A deleted variable is treated like one that never existed: its reference becomes empty text
    // and "x" remains.
    EXPECT_EQ(show("x%40n"), "x");
}

// Needs no fixture: the routers are built and read as plain tables, without an application or a
// database.
TEST(QueryRouteTables, RoutesInTheirOrderWithMethodsAndSummaries) {
    struct Route {
        std::string method, path, name, summary;
    };
    // Turns a route table into comparable rows. The path is joined with the router's prefix, so
    // the expectations show the full address.
    const auto listed = [](const http::RouteTable& table) {
        std::vector<Route> routes;
        for (const auto& spec : table.routes())
            routes.push_back({spec.method, table.prefix() + spec.path, spec.name, spec.summary});
        return routes;
    };
    // The order is compared as well, so a new route has to be entered here at the same position as
    // in its router.
    const std::vector<Route> query = {
        {"POST", "/query/add", "query_new", "Create new query"},
        {"POST", "/query/edit", "query_edit", "Edit query"},
        {"GET", "/query/get_fields", "query_get_fields", "List Fields"},
        {"GET", "/query/delete", "query_delete", "Delete query"},
        {"GET", "/query/list", "query_list", "Get query list"},
        {"GET", "/query/info", "query_info", "Get single query info"},
        {"POST", "/query/execute", "query_execute", "execute query"},
        {"GET", "/query/clear_context", "clear_context",
         "Force to clear memory busy with vaz queries results"},
        {"GET", "/query/export_data", "export_data", "Export query execution result"},
        {"GET", "/query/get_lineage", "model_structure", "get query dependencies"},
    };
    const std::vector<Route> variable = {
        {"POST", "/variable/add", "var_new", "Create new variable"},
        {"POST", "/variable/edit", "var_edit", "Edit variable"},
        {"GET", "/variable/delete", "var_delete", "Delete variable"},
        {"GET", "/variable/list", "var_list", "Get variable list"},
        {"GET", "/variable/show", "var_calculate",
         "Show string with variable substituted for its values"},
    };
    // Both pairs have the same type, a route table with its expected rows, which the braced list
    // needs.
    for (const auto& [table, expected] :
         {std::pair{api::query::router(), query}, std::pair{api::user_var::router(), variable}}) {
        const std::vector<Route> routes = listed(table);
        // Stops before the loop, which uses one index for both lists and would run past the
        // shorter one.
        ASSERT_EQ(routes.size(), expected.size()) << table.prefix();
        for (std::size_t i = 0; i < routes.size(); ++i) {
            EXPECT_EQ(routes[i].method, expected[i].method) << expected[i].path;
            EXPECT_EQ(routes[i].path, expected[i].path);
            EXPECT_EQ(routes[i].name, expected[i].name) << expected[i].path;
            EXPECT_EQ(routes[i].summary, expected[i].summary) << expected[i].path;
        }
        // The only tag is the prefix without its leading slash: "/query" gives "query".
        EXPECT_EQ(table.tags(), std::vector<std::string>{table.prefix().substr(1)});
    }
}

}  // namespace
}  // namespace vexa::test
