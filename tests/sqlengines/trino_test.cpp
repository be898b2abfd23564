// The Trino engine against a fake coordinator on loopback that speaks the REST statement
// protocol: a POST to /v1/statement, pages followed by nextUri through QUEUED and RUNNING states,
// the columns with their type signatures, rows in pages, an error document, a busy answer (503)
// that is tried again, a cancel by DELETE when the reader stops early, a coordinator that does
// not answer in time and answers that are no statement documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "data/rows.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/trino_.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

//! The fake coordinator. Each query text names a scenario; the headers of every request and the
//! DELETEs are recorded.
class FakeCoordinator {
  public:
    // 250,000 rows in pages of 20,000 make thirteen data pages, twelve full ones and a last one of
    // 10,000 rows, so the end of the data does not fall on a page boundary.
    static constexpr int k_big_rows = 250'000;
    static constexpr int k_page_rows = 20'000;

    // The routes are registered and the port is bound before the thread starts. That way port() is
    // valid once the constructor returns, and the handlers, which read port_ to build their links,
    // see its final value.
    FakeCoordinator() {
        server_.Post("/v1/statement", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers just the recording and is released before the answer is built.
                // headers_ is overwritten by each POST and the page requests do not touch it, so
                // header() tells about the latest statement, while statements_ keeps every one in
                // order of arrival.
                std::scoped_lock lock(mutex_);
                headers_ = req.headers;
                statements_.push_back(req.body);
            }
            start(req.body, res);
        });
        // The path carries the whole state of a query: the first group is the scenario and the
        // second the step, so /v1/statement/big/3 becomes page("big", 3). Apart from the busy
        // counter nothing is remembered between requests.
        server_.Get(R"(/v1/statement/(\w+)/(\d+))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        page(req.matches[1], std::stoi(req.matches[2]), res);
                    });
        server_.Delete(R"(/v1/statement/(\w+)/(\d+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           std::scoped_lock lock(mutex_);
                           // What is recorded is the scenario from the path, "forever" for
                           // example, not the query id "q_forever" that the documents carry.
                           deleted_.push_back(std::string(req.matches[1]));
                           res.status = 204;
                       });
        // The system picks a free port, so test processes running side by side do not collide. The
        // number is stored before any request can be handled.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeCoordinator() {
        // stop() makes listen_after_bind() return, and only then can join() finish. Without the
        // join, destroying a thread that is still joinable would terminate the process, and
        // handlers could go on using members that are being destroyed.
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string header(const std::string& name) const {
        std::scoped_lock lock(mutex_);
        auto it = headers_.find(name);
        return it == headers_.end() ? "<none>" : it->second;
    }
    // The list is returned as a copy made under the lock, so a test can inspect it while server
    // threads go on recording.
    std::vector<std::string> statements() const {
        std::scoped_lock lock(mutex_);
        return statements_;
    }
    std::vector<std::string> deleted() const {
        std::scoped_lock lock(mutex_);
        return deleted_;
    }
    int busy_answers() const { return busy_answers_; }

  private:
    std::string uri(const std::string& query, int step) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/v1/statement/" + query + "/" +
               std::to_string(step);
    }

    static void json(httplib::Response& res, const Json& doc) {
        res.set_content(doc.dump(), "application/json");
    }

    // Picks the scenario by a case-sensitive word in the SQL. The tests run one after another
    // without an else, so the last match wins. The text sent by check() contains "verified" and
    // becomes "check". A statement with none of the words becomes "other", which page() answers
    // with 404.
    void start(const std::string& sql, httplib::Response& res) {
        std::string query = "other";
        if (sql.find("big") != std::string::npos) query = "big";
        if (sql.find("types") != std::string::npos) query = "types";
        if (sql.find("fail") != std::string::npos) query = "fail";
        if (sql.find("busy") != std::string::npos) query = "busy";
        if (sql.find("forever") != std::string::npos) query = "forever";
        if (sql.find("slow") != std::string::npos) query = "slow";
        if (sql.find("garbage") != std::string::npos) query = "garbage";
        if (sql.find("short_row") != std::string::npos) query = "shortrow";
        if (sql.find("SHOW CATALOGS") != std::string::npos) query = "catalogs";
        if (sql.find("verified") != std::string::npos) query = "check";
        // Every statement, even one that is going to fail, first gets a queued document with no
        // columns and a link to step 1. The client therefore has to follow nextUri before it sees
        // a result or an error.
        json(res,
             {{"id", "q_" + query}, {"nextUri", uri(query, 1)}, {"stats", {{"state", "QUEUED"}}}});
    }

    // Answers one step of a scenario. Most branches fill doc, which is sent at the end; the
    // branches that set their own status or body return early so that the final json() call does
    // not overwrite it.
    void page(const std::string& query, int step, httplib::Response& res) {
        const Json columns_big = Json::array({{{"name", "n"}, {"type", "bigint"}},
                                              {{"name", "label"}, {"type", "varchar"}},
                                              {{"name", "amount"}, {"type", "decimal(12,2)"}}});
        Json doc = {{"id", "q_" + query}};
        if (query == "big") {
            // Step 1: still queued; step 2: running, columns without rows; then the pages.
            if (step == 1) {
                doc["nextUri"] = uri(query, 2);
                doc["stats"] = {{"state", "QUEUED"}};
            } else if (step == 2) {
                doc["nextUri"] = uri(query, 3);
                doc["columns"] = columns_big;
                doc["stats"] = {{"state", "RUNNING"}};
            } else {
                // Data begins at step 3, hence the subtraction: step 3 gives rows 0 to 19,999 and
                // step 15 gives 240,000 to 249,999. std::min cuts the last page off at the total.
                const int first = (step - 3) * k_page_rows;
                const int last = std::min(first + k_page_rows, k_big_rows);
                Json rows = Json::array();
                for (int i = first; i < last; ++i)
                    rows.push_back({i, "row " + std::to_string(i), std::to_string(i) + ".25"});
                doc["columns"] = columns_big;
                doc["data"] = std::move(rows);
                doc["stats"] = {{"state", last < k_big_rows ? "RUNNING" : "FINISHED"}};
                // A document without nextUri is the end of the query. Step 15 reaches 250,000, so
                // it says FINISHED and carries no link.
                if (last < k_big_rows) doc["nextUri"] = uri(query, step + 1);
            }
        } else if (query == "types") {
            // One column for each kind of signature the decoder has to tell apart. Columns and
            // data come in one page without nextUri, so this query is complete after a single GET.
            doc["columns"] = Json::array({
                {{"name", "i"}, {"type", "integer"}},
                {{"name", "r"}, {"type", "real"}},
                {{"name", "d"}, {"type", "double"}},
                {{"name", "dec"}, {"type", "decimal(38,10)"}},
                {{"name", "c"}, {"type", "char(3)"}},
                {{"name", "b"}, {"type", "boolean"}},
                {{"name", "day"}, {"type", "date"}},
                {{"name", "t"}, {"type", "time(3)"}},
                {{"name", "ts"}, {"type", "timestamp(6)"}},
                {{"name", "tz"}, {"type", "timestamp(3) with time zone"}},
                {{"name", "iv"}, {"type", "interval day to second"}},
                {{"name", "ym"}, {"type", "interval year to month"}},
                {{"name", "u"}, {"type", "uuid"}},
                {{"name", "bin"}, {"type", "varbinary"}},
                {{"name", "arr"}, {"type", "array(integer)"}},
                {{"name", "m"}, {"type", "map(varchar, double)"}},
                {{"name", "row"}, {"type", "row(x integer, y varchar)"}},
                {{"name", "nothing"}, {"type", "varchar"}},
            });
            // One row, in the order of the columns above. NaN travels as a string because JSON has
            // no such number, the decimal as a string so that no digits are lost, binary data as
            // base64, and a row value as a plain array without its field names.
            doc["data"] = Json::array({Json::array(
                {-7, "NaN", 1.5, "-12345.0123456789", "ab ", true, "2024-02-29", "10:11:12.345",
                 "2024-01-05 10:00:00.123456", "2024-01-05 10:00:00.500 +03:00", "-1 02:00:00.000",
                 "1-2", "12151fd2-7586-11e9-8f9e-2a86e4085a59", "AP8=", Json::array({1, 2, 3}),
                 Json{{"a", 0.5}}, Json::array({1, "x"}), nullptr})});
        } else if (query == "fail") {
            // The failure travels inside a document with the ordinary success status, so the
            // client has to look at the error member and cannot go by the HTTP status.
            doc["stats"] = {{"state", "FAILED"}};
            doc["error"] = {{"message", "line 1:15: Table 'tpch.tiny.nope' does not exist"},
                            {"errorCode", 46},
                            {"errorName", "TABLE_NOT_FOUND"},
                            {"errorType", "USER_ERROR"}};
        } else if (query == "busy" && step == 1 && busy_answers_ < 2) {
            // The first two requests for step 1 get 503. The third no longer meets the condition
            // and falls through to the next branch, which also accepts "busy" and sends the row.
            ++busy_answers_;
            res.status = 503;
            res.set_content("busy", "text/plain");
            return;
        } else if (query == "busy" || query == "check" || query == "catalogs") {
            const char* name = query == "catalogs" ? "Catalog" : "_col0";
            doc["columns"] = Json::array({{{"name", name}, {"type", "varchar(32)"}}});
            // "system" is listed twice on purpose of the pick list test, which expects each
            // catalog once.
            doc["data"] = query == "catalogs" ? Json::array({{"system"}, {"tpch"}, {"system"}})
                                              : Json::array({{"ok"}});
        } else if (query == "forever") {
            doc["columns"] = Json::array({{{"name", "n"}, {"type", "bigint"}}});
            Json rows = Json::array();
            // The step is part of the value, so pages do not repeat each other: step 1 sends
            // 10,000 to 19,999, step 2 goes on from 20,000. Every page links to a next one, so
            // this query ends only when the reader gives up.
            for (int i = 0; i < 10'000; ++i) rows.push_back({step * 10'000 + i});
            doc["data"] = std::move(rows);
            doc["nextUri"] = uri(query, step + 1);
        } else if (query == "slow") {
            // Two seconds is longer than the one-second request_timeout of client_login(), so the
            // client's limit runs out first.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            doc["columns"] = Json::array({{{"name", "n"}, {"type", "bigint"}}});
        } else if (query == "garbage") {
            // The text breaks off inside a key but is labelled as JSON with a success status, so
            // the failure shows up when the body is parsed, not in the transport.
            res.set_content(R"({"id": "q", "columns": [{"name": "n", "type": "bigint"}], "da)",
                            "application/json");
            return;
        } else if (query == "shortrow") {
            doc["columns"] = Json::array(
                {{{"name", "a"}, {"type", "bigint"}}, {{"name", "b"}, {"type", "bigint"}}});
            // The second row has one value for two columns, while the first is complete.
            doc["data"] = Json::array({{1, 2}, {3}});
        } else {
            res.status = 404;
            return;
        }
        json(res, doc);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards headers_, statements_ and deleted_, which server threads write and the test thread
    // reads. It is mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    httplib::Headers headers_;
    std::vector<std::string> statements_;
    std::vector<std::string> deleted_;
    // Atomic because it is counted up in a server thread and read by busy_answers() without the
    // mutex.
    std::atomic<int> busy_answers_ = 0;
};

class TrinoEngine : public test::ConnectionTest {
  protected:
    // Builds a new engine on each call, all against this test's one coordinator. With the default
    // empty password no authentication is sent; a test passes a password or another kind to reach
    // the refusals.
    std::shared_ptr<EngineConnectionTrino> engine(std::string password = "",
                                                  std::string kind = "basic") {
        return test::build_engine<EngineConnectionTrino>(
            trino_engine_class(),
            {{"host", "127.0.0.1"},
             {"port", coordinator_.port()},
             {"database", "tpch"},
             {"db_schema", "tiny"}},
            test::login_item("anna", std::move(password), std::move(kind)));
    }
    // A login for using the client directly, below the engine. The one-second timeout keeps the
    // slow test short and lies clearly under the coordinator's delay of two seconds.
    TrinoLogin client_login() const {
        TrinoLogin login;
        login.host = "127.0.0.1";
        login.port = coordinator_.port();
        login.user = "anna";
        login.request_timeout = 1;
        return login;
    }

    // The fixture is created anew for every test, so recorded requests and the busy count start
    // from nothing each time.
    FakeCoordinator coordinator_;
};

TEST(TrinoOptions, TheFormAndTheClass) {
    const std::string call = "/connection/update_custom_option";
    std::vector<models::UserOption> form = trino_engine_class().custom_option_description();
    std::vector<test::ExpectedOption> expected =
        test::server_form_start(8080, {"database", "db_schema"});
    // Entries 2 and 3 are the catalog and the schema. Both refresh through the same call, but the
    // schema also needs the chosen database, since schemas belong to a catalog.
    expected[2].call = expected[3].call = call;
    expected[2].call_params = {"host", "port"};
    expected[3].call_params = {"host", "port", "database"};
    test::expect_option_form(form, expected);
    // Clearing the call in the returned form must leave trino_options() as it was, and the call
    // Trino adds to the schema field must not leak into the shared db_schema_option().
    form[3].call.reset();
    EXPECT_EQ(trino_options()[3].call, call);
    EXPECT_FALSE(models::db_schema_option().call.has_value());
    test::expect_engine_class(trino_engine_class(), {.class_name = "EngineConnectionTrino",
                                                     .name = "trino",
                                                     .display_name = "Trino",
                                                     .icon_file = "trino.svg",
                                                     .dialect = "trino",
                                                     .kind = models::ConnectionKind::sql,
                                                     .valid_auth = {"basic"}});
}

TEST_F(TrinoEngine, CatalogueTextsAndDefaults) {
    // The quotes in the names check the escaping: c'at has to appear in the SQL as 'c''at',
    // otherwise the literal would end early. No port is given, so the default applies.
    auto conn = test::build_engine<EngineConnectionTrino>(
        trino_engine_class(), {{"host", "h"}, {"database", "c'at"}, {"db_schema", "s'ch"}});
    EXPECT_EQ(conn->port(), 8080);
    EXPECT_EQ(test::collapse_blanks(conn->tables_query(false)),
              "SELECT DISTINCT table_name FROM information_schema.tables WHERE "
              "table_schema='s''ch' AND table_catalog='c''at' ORDER BY 1");
    EXPECT_EQ(conn->tables_query(true), conn->tables_query(false));
    EXPECT_EQ(test::collapse_blanks(conn->views_query(true)),
              "SELECT DISTINCT table_name as view_name FROM information_schema.views WHERE "
              "table_schema='s''ch' AND table_catalog='c''at' ORDER BY 1");
    EXPECT_EQ(test::collapse_blanks(conn->fields_query(false, "O'Brien", "view")),
              "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema "
              "= 's''ch' AND table_catalog='c''at' AND table_name = 'O''Brien' ORDER BY "
              "ordinal_position ASC");
    // Neither the flag nor the kind changes the text: tables and views have their columns looked
    // up in the same place.
    EXPECT_EQ(conn->fields_query(false, "t", "view"), conn->fields_query(true, "t", "table"));
    // Without catalog and schema the session's own stand in.
    auto bare = test::build_engine<EngineConnectionTrino>(trino_engine_class(), {{"host", "h"}});
    EXPECT_THAT(bare->tables_query(false),
                HasSubstr("table_schema=current_schema AND table_catalog=current_catalog"));
}

TEST_F(TrinoEngine, HeadersLogAndCredentials) {
    auto conn = engine();
    (void)new_log_lines();
    EXPECT_EQ(conn->check(), (Json{{"status", "ok"}}));
    EXPECT_EQ(coordinator_.header("X-Trino-User"), "anna");
    EXPECT_EQ(coordinator_.header("X-Trino-Catalog"), "tpch");
    EXPECT_EQ(coordinator_.header("X-Trino-Schema"), "tiny");
    EXPECT_EQ(coordinator_.header("Authorization"), "<none>");  // no password: no auth entry
    EXPECT_EQ(coordinator_.statements().back(),
              "SELECT 'Connection verified successfully!' LIMIT 1000000");
    const std::string logged = log();
    EXPECT_THAT(logged, HasSubstr("'host': '127.0.0.1'"));
    EXPECT_THAT(logged, HasSubstr("'catalog': 'tpch'"));
    EXPECT_THAT(logged, HasSubstr("'user': 'anna'"));
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("'auth'")));

    // A password over plain HTTP is refused before anything is sent; the log names the kind of
    // authentication, never the password.
    auto with_password = engine("s3cret-pw");
    // Counted before the refused call; an unchanged count afterwards shows that not even the POST
    // went out.
    const std::size_t before = coordinator_.statements().size();
    models::Reporter report = with_password->execute_query("SELECT 1");
    EXPECT_EQ(report.error,
              "Unexpected exception in code: Connect to database error: cannot use "
              "authentication with HTTP");
    EXPECT_EQ(coordinator_.statements().size(), before);
    EXPECT_THAT(log(), HasSubstr("'auth': 'BasicAuthentication'"));
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("s3cret-pw")));
    // The scheme follows from the port alone: 443 means https, and 8443 is still plain http. The
    // coordinator's own port is therefore http too, which is why the password above is refused.
    EXPECT_EQ(trino_scheme(443), "https");
    EXPECT_EQ(trino_scheme(8443), "http");

    // Another kind of credential: refused before any request and before the log line.
    auto none = engine("", "none");
    (void)new_log_lines();
    // The log was drained just before, so the loop below sees only lines written by open() itself.
    EXPECT_THROW(none->open(), models::KnownError);
    for (const std::string& line : new_log_lines())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("'host'")));
    EXPECT_FALSE(none->update_custom_option("host").has_value());
}

TEST_F(TrinoEngine, APickListOfCatalogs) {
    auto conn = engine();
    const auto update = conn->update_custom_option("database");
    ASSERT_TRUE(update && update->options);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *update->options) keys.push_back(key);
    // The coordinator sent system, tpch, system; the repeated name is folded into one entry.
    EXPECT_EQ(keys, (std::vector<std::string>{"system", "tpch"}));
    EXPECT_EQ(coordinator_.statements().back(), "SHOW CATALOGS");
}

TEST_F(TrinoEngine, AQuarterMillionRowsStreamInBatchesOverManyPages) {
    auto conn = engine();
    auto stream = conn->exec("SELECT * FROM big", std::nullopt);
    test::expect_quarter_million_rows(*stream);
    EXPECT_TRUE(coordinator_.deleted().empty());  // read to the end: nothing to cancel
}

TEST_F(TrinoEngine, ValuesOfEachTypeSignature) {
    auto conn = engine();
    const std::vector<Json> rows = test::rows_of(conn->execute_query("SELECT types", std::nullopt));
    ASSERT_EQ(rows.size(), 1u);
    // The zoned stamp 10:00:00.500 +03:00 becomes 07:00:00.5 in UTC. Minus one day and two hours
    // is minus 26 hours, shown as -2 days plus 22 hours. The interval 1-2 is 14 months, counted as
    // 30 days each, so 420 days. The row value regains its field names from the signature.
    const Json expected = Json::parse(R"([-7, null, 1.5, -12345.0123456789, "ab ", true,
        "2024-02-29", "10:11:12.345000", "2024-01-05T10:00:00.123456",
        "2024-01-05T07:00:00.500000+00:00", "-2 days, 22:00:00", "420 days, 0:00:00",
        "12151fd2-7586-11e9-8f9e-2a86e4085a59", null, [1, 2, 3], {"a": 0.5}, {"x": 1, "y": "x"},
        null])");
    EXPECT_EQ(rows[0], expected);

    // The bytes and the NaN, which the JSON form hides.
    auto stream = engine()->exec("SELECT types", std::nullopt);
    const auto batch = stream->next();
    ASSERT_TRUE(batch);
    // The length is given explicitly because the data starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(batch->column(13).value(0), data::Value(data::Bytes{std::string("\x00\xff", 2)}));
    const data::Value nan = batch->column(1).value(0);
    // The pointer is checked first: NaN has to be stored as a double, not as a null. NaN never
    // equals itself, so isnan() is used in place of a comparison.
    ASSERT_NE(nan.get_if<double>(), nullptr);
    EXPECT_TRUE(std::isnan(*nan.get_if<double>()));
    EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(12).type()), "object");
}

TEST_F(TrinoEngine, ErrorsOfTheQueryAndOfThePeer) {
    auto conn = engine();
    models::Reporter failed = conn->execute_query("SELECT fail");
    EXPECT_EQ(failed.error,
              "Unexpected exception in code: TrinoUserError(type=USER_ERROR, "
              "name=TABLE_NOT_FOUND, message=\"line 1:15: Table 'tpch.tiny.nope' does not "
              "exist\", query_id=q_fail)");

    // Two busy answers, then the page: the client tries again.
    EXPECT_EQ(test::rows_of(engine()->execute_query("SELECT busy")), (std::vector<Json>{{"ok"}}));
    EXPECT_EQ(coordinator_.busy_answers(), 2);

    // A truncated document and a row shorter than the columns are errors, not crashes.
    EXPECT_THAT(engine()->execute_query("SELECT garbage").error,
                HasSubstr("the coordinator's answer is no statement document"));
    // exec() stands outside the try block because it is expected to succeed; the bad row is
    // reported when the batch is read.
    auto short_row = engine()->exec("SELECT short_row", std::nullopt);
    try {
        (void)short_row->next();
        ADD_FAILURE() << "a short row was read";
    } catch (const TrinoConnectionError& error) {
        EXPECT_THAT(error.what(), HasSubstr("a row of 1 values for 2 columns"));
    }

    // A coordinator that does not answer the page in time, and one that is not there.
    TrinoConnection session(client_login());
    auto cursor = session.cursor();
    const auto start = std::chrono::steady_clock::now();
    try {
        cursor->execute("SELECT slow", nullptr);
        ADD_FAILURE() << "the slow page was read";
    } catch (const TrinoConnectionError& error) {
        EXPECT_THAT(error.what(), HasSubstr("did not answer in time"));
    }
    // The page would arrive after two seconds, so finishing below 1.9 shows that the client gave
    // up by itself and did not wait for the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    TrinoLogin gone = client_login();
    gone.port = test::closed_port();
    EXPECT_THROW(TrinoConnection(gone).cursor()->execute("SELECT 1", nullptr),
                 TrinoConnectionError);
}

TEST_F(TrinoEngine, AReaderThatStopsEarlyCancelsTheQuery) {
    {
        auto stream = engine()->exec("SELECT forever", std::nullopt);
        auto batch = stream->next();
        ASSERT_TRUE(batch);
        // The batch is gathered from ten pages of 10,000 rows, so batch size does not depend on
        // page size.
        EXPECT_EQ(batch->num_rows(), 100'000u);
    }  // dropped with pages still to come
    // Checked right after the stream is dropped, so its destructor must have finished the DELETE
    // by then, and must have sent it once.
    EXPECT_EQ(coordinator_.deleted(), (std::vector<std::string>{"forever"}));
}

TEST(TrinoTypes, SignaturesAndOddValues) {
    using K = TrinoType::Kind;
    // The precision sits in the middle of the name, so the parser has to read on after the closing
    // bracket; stopping there would give a type without a zone.
    EXPECT_EQ(parse_trino_type("timestamp(3) with time zone").kind, K::timestamp_tz);
    EXPECT_EQ(parse_trino_type("time(6) with time zone").kind, K::time_tz);
    EXPECT_EQ(parse_trino_type("varchar(10)").kind, K::text);
    // Commas and blanks appear at several depths here: between map arguments, between row fields,
    // inside decimal(3,1) and inside a quoted field name. Only a comma at the current depth may
    // separate children.
    const TrinoType nested =
        parse_trino_type("map(varchar, array(row(\"a b\" bigint, c decimal(3,1))))");
    ASSERT_EQ(nested.kind, K::map);
    // Child 1 of the map is its value type, the array, and child 0 of the array is its element,
    // the row. The reference points into nested, which has to outlive it.
    const TrinoType& row = nested.children[1].second.children[0].second;
    ASSERT_EQ(row.kind, K::row);
    EXPECT_EQ(row.children[0].first, "a b");
    EXPECT_EQ(row.children[1].second.kind, K::decimal);
    EXPECT_EQ(parse_trino_type("HyperLogLog").kind, K::other);

    // Values that do not read as their type come through as they were sent.
    data::BatchBuilder builder({"a", "b", "c", "d"});
    // Each decode call fills the next column of the current row, so the four calls must come in
    // the order a to d before end_row() closes it.
    decode_trino_value(builder, parse_trino_type("timestamp(3) with time zone"),
                       nlohmann::json("2024-01-05 10:00:00.000 Mars/Olympus"));
    decode_trino_value(builder, parse_trino_type("date"), nlohmann::json("yesterday"));
    decode_trino_value(builder, parse_trino_type("ipaddress"), nlohmann::json("10.0.0.1"));
    // JSON object keys are strings, so "1" has to be converted by the map's key type; the result
    // holds the integer 1.
    decode_trino_value(builder, parse_trino_type("map(integer, varchar)"),
                       nlohmann::json{{"1", "x"}});
    builder.end_row();
    const data::Batch batch = builder.finish();
    EXPECT_EQ(batch.column(0).value(0), data::Value("2024-01-05 10:00:00.000 Mars/Olympus"));
    EXPECT_EQ(batch.column(1).value(0), data::Value("yesterday"));
    EXPECT_EQ(batch.column(2).value(0), data::Value("10.0.0.1"));
    EXPECT_EQ(batch.column(3).value(0),
              data::Value(data::Map{{{data::Value(std::int64_t{1}), data::Value("x")}}}));
}

// A time stamp with a zone's name is the instant of that wall-clock time in the zone, read from
// the tz database as ClickHouse's zones are; a time the clock shows twice or skips takes the
// offset before the change.
TEST(TrinoTypes, TimestampsWithAZoneNameAreInstants) {
    struct Case {
        std::string text;
        std::string instant;  // as the data answers show it: the UTC instant
    };
    // Moscow moved from +3 to +4 on 2011-03-27, so noon there is 08:00 UTC. Berlin shows 02:30
    // twice in October and takes the earlier +2, giving 00:30; in March 02:30 is skipped and takes
    // +1, giving 01:30. The 1969 stamp lies half a second before the epoch, where the fraction
    // must not be rounded towards zero.
    const std::vector<Case> cases = {
        {"2024-01-05 10:00:00.000 Europe/Moscow", "2024-01-05T07:00:00+00:00"},
        {"2011-03-27 12:00:00.250 Europe/Moscow", "2011-03-27T08:00:00.250000+00:00"},
        {"2024-07-01 12:00:00.000 America/New_York", "2024-07-01T16:00:00+00:00"},
        {"2024-10-27 02:30:00.000 Europe/Berlin", "2024-10-27T00:30:00+00:00"},
        {"2024-03-31 02:30:00.000 Europe/Berlin", "2024-03-31T01:30:00+00:00"},
        {"1969-12-31 23:59:59.500 UTC", "1969-12-31T23:59:59.500000+00:00"},
        {"2024-01-05 10:00:00.000 +03:00", "2024-01-05T07:00:00+00:00"},
    };
    data::BatchBuilder builder({"tz"});
    for (const Case& c : cases) {
        decode_trino_value(builder, parse_trino_type("timestamp(3) with time zone"),
                           nlohmann::json(c.text));
        builder.end_row();
    }
    const data::Batch batch = builder.finish();
    // One value left as text would spoil the column's type, so "datetime" shows that all the rows
    // were decoded as instants.
    EXPECT_EQ(data::type_name(data::Flavour::frames, batch.column(0).type()), "datetime");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(test::json_of(batch.column(0).value(i)), cases[i].instant) << cases[i].text;
    }
}

}  // namespace
}  // namespace vexa::sqlengines
