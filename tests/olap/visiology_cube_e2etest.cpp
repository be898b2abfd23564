// The built service serves a Visiology dataset as a cube over /xmla/connection/<key>, against a
// fake platform (and its Keycloak realm) that answers only the DAX texts it expects and counts
// its requests: Discover from the dataset's model, a pivot in one request, member counts asked
// once per column (also after REFRESH CUBE, which reloads the model), drillthroughs, a DAX
// statement of the tabular format and the faults of a drillthrough without filters and of an
// unknown measure; olap4j's driver walks the cube and reads a pivot's cells; after an edit of
// the connection or of its credential item the next request uses the new dataset or user.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dax_results.hpp"
#include "http/test_client.hpp"
#include "support/fake_keycloak.hpp"
#include "support/http_peer.hpp"
#include "support/olap4j.hpp"
#include "support/service_site.hpp"
#include "support/xmla_requests.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;

// Prefix of the addresses that the fake answers. The constructor and the tests both append a
// dataset and "/model" or "/model/query" to it, so a handler's path and the path given to count()
// stay the same text.
const std::string k_api = "/formula-engine/api/v1/workspaces/w1/datasets/";

// The platform's formula engine for the datasets "d1" and "d2" of workspace "w1".
class FakePlatform {
  public:
    // The handlers registered here capture this, so the object has to stay at one address for as
    // long as peer_ can receive requests.
    FakePlatform() : keycloak_(peer_) {
        // Filled before the handlers that read them are registered and not changed afterwards,
        // which is why the model handler reads models_ without the lock. Calendar has no
        // "measures" entry, so a table without measures is covered too.
        models_["d1"] = {
            {"tables",
             {{{"name", "Sales"},
               {"columns", {{{"name", "Year"}}, {{"name", "Region"}}, {{"name", "Channel"}}}},
               {"measures", {{{"name", "Revenue"}, {"expression", "SUM(Sales[Amount])"}}}}},
              {{"name", "Calendar"}, {"columns", {{{"name", "Month"}}}}}}}};
        // d2 shares no table, column or measure name with d1, so a single name in a response tells
        // which dataset it came from.
        models_["d2"] = {{"tables",
                          {{{"name", "Stock"},
                            {"columns", {{{"name", "Shelf"}}}},
                            {"measures", {{{"name", "Items"}, {"expression", "COUNT(x)"}}}}}}}};
        // Each handler captures its own copy of dataset, because the loop variable is gone by the
        // time a request arrives.
        for (const std::string dataset : {"d1", "d2"}) {
            peer_.on(k_api + dataset + "/model",
                     [this, dataset](const httplib::Request& request, httplib::Response& response) {
                         if (!authorised(request, response)) return;
                         response.set_content(models_.at(dataset).dump(), "application/json");
                     });
            // Looks the query text up among the prepared answers. An answer is not used up, so
            // asking twice succeeds twice, and only the request counts reveal a repeated query.
            // Both datasets share the same answers.
            peer_.on(k_api + dataset + "/model/query", [this](const httplib::Request& request,
                                                              httplib::Response& response) {
                if (!authorised(request, response)) return;
                const Json body = Json::parse(request.body);
                // Held until the response is written, since found points into answers_, which
                // expect() may change from the test's thread.
                const std::scoped_lock lock(mutex_);
                const auto found = answers_.find(body.value("expression", ""));
                // The match is strict: the body must hold exactly "expression" and "format", and
                // the DAX must equal a prepared text down to its spaces and line breaks. One
                // further field is refused like an unknown query.
                if (body.size() != 2 || body.value("format", "") != "JsonCompact" ||
                    found == answers_.end()) {
                    // Keeps the raw body, so that a test can print the query nobody prepared. The
                    // service itself sees only the 400.
                    unexpected_.push_back(request.body);
                    response.status = 400;
                    response.set_content("unexpected query", "text/plain");
                    return;
                }
                // The results array holds one entry per EVALUATE of the query, in the same order.
                response.set_content(Json{{"results", found->second}}.dump(), "application/json");
            });
        }
    }

    //! Answers `dax` with `results`.
    void expect(const std::string& dax, Json results) {
        const std::scoped_lock lock(mutex_);
        // A second call with the same text replaces the earlier answer.
        answers_[dax] = std::move(results);
    }
    //! The requests for `path` so far.
    [[nodiscard]] std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        // Compares the whole path, so counting ".../model" leaves out the requests for
        // ".../model/query".
        for (const RecordedRequest& request : peer_.requests()) n += request.path == path;
        return n;
    }
    // Returns a copy taken under the lock, so the caller can read it while handlers go on
    // recording.
    [[nodiscard]] std::vector<std::string> unexpected() const {
        const std::scoped_lock lock(mutex_);
        return unexpected_;
    }
    HttpPeer& peer() { return peer_; }
    FakeKeycloak& keycloak() { return keycloak_; }

  private:
    // Accepts a bearer token by its prefix alone, whoever it was issued to; which user logged in
    // is checked through the realm's recorded grants. On false the response already has its 401
    // and the handler must just return.
    bool authorised(const httplib::Request& request, httplib::Response& response) {
        if (request.get_header_value("Authorization").starts_with("Bearer access-")) return true;
        response.status = 401;
        return false;
    }

    // Must stay ahead of keycloak_: members are constructed in the order of declaration, and
    // keycloak_ receives peer_ in its constructor.
    HttpPeer peer_;
    FakeKeycloak keycloak_;
    std::map<std::string, Json> models_;
    // Guards answers_ and unexpected_, which the test's thread and the handlers both use; mutable
    // so that the const unexpected() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Json> answers_;
    std::vector<std::string> unexpected_;
};

// Years across and regions down, each axis with its All member first. With two years and two
// regions that makes 3 by 3 cells, ordinals 0 to 8.
const std::string k_pivot =
    "SELECT NON EMPTY Hierarchize({DrilldownLevel({[Sales].[Year].[All]})}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
    "Hierarchize({DrilldownLevel({[Sales].[Region].[All]})}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model] WHERE ([Measures].[Revenue]) "
    "CELL PROPERTIES VALUE";
// Four queries in one request: the year and region pairs, the totals by year, the totals by region
// and the grand total. The last three supply the cells where one or both axes stand at All. The
// fake compares this text exactly, so any change in the generated DAX shows up as an unexpected
// query.
const std::string k_pivot_dax =
    "EVALUATE SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], \"Revenue\", 'Sales'[Revenue])\n"
    "  ORDER BY 'Sales'[Year], 'Sales'[Region] ASC\n"
    "EVALUATE SUMMARIZECOLUMNS('Sales'[Year], \"Revenue\", 'Sales'[Revenue])\n"
    "EVALUATE SUMMARIZECOLUMNS('Sales'[Region], \"Revenue\", 'Sales'[Revenue])\n"
    "EVALUATE SUMMARIZECOLUMNS(\"Revenue\", 'Sales'[Revenue])";
// Asks how many children the current Region member has, for the All member. The fixture's DISTINCT
// query over Region returns North and South, hence a count of 2.
const std::string k_child_count =
    "WITH MEMBER [Measures].cChildren AS "
    "'AddCalculatedMembers([Sales].[Region].CurrentMember.Children).Count' SET FilteredMembers "
    "AS '{[Sales].[Region].[All]}' SELECT {[Measures].cChildren} ON COLUMNS, "
    "AddCalculatedMembers(FilteredMembers) DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON ROWS FROM "
    "[Model]";
// The count reaches the All member's DisplayInfo.
const std::string k_cell_ordinal =
    "SELECT {[Sales].[Region].[All]} ON COLUMNS FROM [Model] CELL PROPERTIES CELL_ORDINAL";
const std::string k_drillthrough =
    "DRILLTHROUGH MAXROWS 1000 SELECT FROM [Model] WHERE ([Measures].[Revenue], "
    "[Sales].[Region].&[North])";
// How the MDX above is translated: MAXROWS 1000 becomes TOPN(1000, ...), the slicer member North
// becomes the FILTER, and the output has the three columns of Sales but not Calendar's Month.
const std::string k_drillthrough_dax =
    "EVALUATE TOPN(1000, SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], 'Sales'[Channel], "
    "FILTER('Sales', 'Sales'[Region] IN {\"North\"}), \"Revenue\", 'Sales'[Revenue]), [Revenue])";

// GoogleTest creates a new fixture for each test, so every test starts with its own platform,
// service and connection, and with request counts unaffected by the others.
class VisiologyCube : public ::testing::Test {
  protected:
    void SetUp() override {
        // The totals agree with the detail rows: 1 + 2 = 3 for 2023, 4 for 2024, 1 + 4 = 5 for
        // North, 2 for South and 7 overall. South has no row for 2024, which leaves one pivot cell
        // empty.
        platform_.expect(
            k_pivot_dax,
            {result({"Year", "Region", "Revenue"},
                    {row("2023", "North", 1), row("2023", "South", 2), row("2024", "North", 4)}),
             result({"Year", "Revenue"}, {row("2023", 3), row("2024", 4)}),
             result({"Region", "Revenue"}, {row("North", 5), row("South", 2)}),
             result({"Revenue"}, {row(7)})});
        platform_.expect("EVALUATE DISTINCT('Sales'[Region]) ORDER BY 'Sales'[Region]",
                         {result({"Region"}, {row("North"), row("South")})});
        platform_.expect(
            k_drillthrough_dax,
            {result({"Year", "Region", "Channel", "Revenue"},
                    {row("2023", "North", "Online", 1), row("2024", "North", "Retail", 4)})});
        platform_.expect("EVALUATE ROW(\"x\", 42)", {result({"[x]"}, {row(42)})});
        // A successful response with an empty results array, as opposed to a refused query. It
        // leads to the "Empty result" fault of the tabular format.
        platform_.expect("EVALUATE ROW(\"none\", 0)", Json::array());
        // The same empty array for a pivot over Channel, which leads to a different fault than the
        // DAX statement does.
        platform_.expect(
            "EVALUATE SUMMARIZECOLUMNS('Sales'[Channel], \"Revenue\", 'Sales'[Revenue])\n"
            "  ORDER BY 'Sales'[Channel] ASC\n"
            "EVALUATE SUMMARIZECOLUMNS(\"Revenue\", 'Sales'[Revenue])",
            Json::array());

        // The credential item comes first, because connection_body() puts its key into the
        // connection.
        auth_key_ =
            site_.ok("POST", "/auth/new",
                     {{"name", "bi login"},
                      {"auth_type", "keycloak_basic"},
                      {"description", nullptr},
                      {"content", {{"user_name", "anna"}, {"password", "pw-1"}}}})["auth_key"];
        key_ = site_.ok("POST", "/connection/add", connection_body("d1"))["connection_key"];
        // A fatal failure in SetUp keeps the test body from running, so no test posts to an
        // address without a key.
        ASSERT_FALSE(key_.empty());
    }

    // The complete body, used for adding and for editing alike; an edit differs from the original
    // only in the dataset.
    Json connection_body(const std::string& dataset) {
        return {{"name", "bi"},
                {"engine", "visiology"},
                {"auth_key", auth_key_},
                {"custom_options",
                 {{"url", platform_.peer().url("")}, {"workspace", "w1"}, {"dataset", dataset}}}};
    }

    // Faults are expected with status 200 as well, so the tests have to search the returned text
    // for them. A wrong status marks the test as failed but still returns the body.
    std::string post(const std::string& body, int status = 200) {
        TestClient client(site_.service().port());
        const TestClient::Answer answer = client.request("POST", "/xmla/connection/" + key_, body,
                                                         {{"Content-Type", "text/xml"}});
        EXPECT_EQ(answer.status(), status) << answer.message.body();
        return answer.message.body();
    }
    std::string discover(const std::string& type) { return post(discover_request(type)); }
    std::string execute(const std::string& statement,
                        const std::string& format = "Multidimensional") {
        return post(execute_request(statement, format));
    }

    // Declared before site_ and therefore destroyed after it, so the platform is still there while
    // the service shuts down.
    FakePlatform platform_;
    ServiceSite site_{"a visiology cube salt"};
    std::string auth_key_;
    std::string key_;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The steps build on one another: the counts accumulate over the test, and later statements rely
// on the model and member counts fetched by earlier ones. Reordering them changes the expected
// numbers.
TEST_F(VisiologyCube, DiscoverPivotCountsAndDrillthroughsReachThePlatformAsDax) {
    EXPECT_TRUE(has(discover("MDSCHEMA_CUBES"), "<CUBE_NAME>Model</CUBE_NAME>"));
    const std::string dimensions = discover("MDSCHEMA_DIMENSIONS");
    EXPECT_TRUE(has(dimensions, "<DIMENSION_UNIQUE_NAME>[Sales]</DIMENSION_UNIQUE_NAME>"))
        << dimensions;
    EXPECT_TRUE(has(dimensions, "<DIMENSION_UNIQUE_NAME>[Calendar]</DIMENSION_UNIQUE_NAME>"));
    const std::string levels = discover("MDSCHEMA_LEVELS");
    for (const char* level :
         {"[Sales].[Year].[Year]", "[Sales].[Channel].[Channel]", "[Calendar].[Month].[Month]"})
        EXPECT_TRUE(has(levels, std::string("<LEVEL_UNIQUE_NAME>") + level)) << level << levels;
    const std::string measures = discover("MDSCHEMA_MEASURES");
    EXPECT_TRUE(has(measures, "<MEASURE_NAME>Revenue</MEASURE_NAME>")) << measures;
    EXPECT_TRUE(has(measures, "SUM(Sales[Amount])"));
    // Four Discover requests cost one model request and one login, so both the model and the token
    // are reused between requests.
    EXPECT_EQ(platform_.count(k_api + "d1/model"), 1u);
    EXPECT_EQ(platform_.keycloak().grants().size(), 1u);

    const std::size_t queries = platform_.count(k_api + "d1/model/query");
    const std::string pivot = execute(k_pivot);
    // The four EVALUATE parts travel in a single request.
    EXPECT_EQ(platform_.count(k_api + "d1/model/query"), queries + 1);
    EXPECT_TRUE(has(pivot, "<Caption>North</Caption>")) << pivot;
    // The grand total is the first cell, the missing South of 2024 the last.
    EXPECT_TRUE(has(pivot, ">7.0</Value>")) << pivot;
    // Ordinals run along the columns first, so a cell's ordinal is column + 3 * row. 2024 is
    // column 2 and South row 2, which gives 8, written as an element without a value.
    EXPECT_TRUE(has(pivot, "<Cell CellOrdinal=\"8\"/>"));

    // Counts: asked once, also across a reload of the model.
    const std::string count = execute(k_child_count);
    EXPECT_FALSE(has(count, "Fault")) << count;
    const std::size_t after_count = platform_.count(k_api + "d1/model/query");
    // One query for the pivot and one for the member count.
    EXPECT_EQ(after_count, queries + 2);
    const std::string shown = execute(k_cell_ordinal);
    EXPECT_TRUE(has(shown, "<DisplayInfo>2</DisplayInfo>")) << shown;
    (void)execute("REFRESH CUBE [Model]");
    // REFRESH CUBE fetches the model a second time.
    EXPECT_EQ(platform_.count(k_api + "d1/model"), 2u);
    EXPECT_TRUE(has(execute(k_cell_ordinal), "<DisplayInfo>2</DisplayInfo>"));
    // Neither of the two DisplayInfo statements sent a query, although the model was reloaded
    // between them: the count of 2 outlives the refresh.
    EXPECT_EQ(platform_.count(k_api + "d1/model/query"), after_count);

    const std::string rows = execute(k_drillthrough);
    // Retail occurs only in the Channel column of the 2024 drillthrough row, so finding it proves
    // that the detail rows came through.
    EXPECT_TRUE(has(rows, "Retail")) << rows;
    const std::string tabular = execute("EVALUATE ROW(\"x\", 42)", "Tabular");
    EXPECT_TRUE(has(tabular, ">42<")) << tabular;
    // The streamed front() is evaluated only when the check fails, that is, when the list has an
    // element.
    EXPECT_TRUE(platform_.unexpected().empty()) << platform_.unexpected().front();

    const std::size_t before_faults = platform_.count(k_api + "d1/model/query");
    for (const auto& [statement, format, fault] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"DRILLTHROUGH MAXROWS 5 SELECT FROM [Model] WHERE ([Measures].[Revenue])",
              "Multidimensional", "No filters defined in Drillthrough"},
             {"SELECT {[Measures].[Profit]} ON COLUMNS FROM [Model]", "Multidimensional",
              "Inconsistent measure metadata"},
             {"SELECT {[Measures].[__Default measure]} ON COLUMNS FROM [Model]", "Multidimensional",
              "Inconsistent measure metadata"},
             {"EVALUATE ROW(\"none\", 0)", "Tabular", "Empty result"},
             {"SELECT NON EMPTY Hierarchize({DrilldownLevel({[Sales].[Channel].[All]})}) ON "
              "COLUMNS FROM [Model] WHERE ([Measures].[Revenue])",
              "Multidimensional", "The platform answered the data query without results"}}) {
        const std::string answer = execute(statement, format);
        // With both tags included, the fault text has to match as a whole.
        EXPECT_TRUE(has(answer, "<faultstring>" + fault + "</faultstring>"))
            << statement << ": " << answer;
    }
    // Only the DAX statement and the pivot answered without results reached the platform.
    EXPECT_EQ(platform_.count(k_api + "d1/model/query"), before_faults + 2);
}

TEST_F(VisiologyCube, AnEditedConnectionOrCredentialIsUsedByTheNextRequest) {
    // Loads d1 into the service first; without it the edit would have no earlier model to
    // displace.
    EXPECT_TRUE(has(discover("MDSCHEMA_MEASURES"), "<MEASURE_NAME>Revenue</MEASURE_NAME>"));
    // The edit keeps the connection key, so the following requests go to the same address.
    EXPECT_EQ(site_.ok("POST", "/connection/edit?connection_key=" + key_, connection_body("d2")),
              Json({{"status", "ok"}}));
    const std::string measures = discover("MDSCHEMA_MEASURES");
    EXPECT_TRUE(has(measures, "<MEASURE_NAME>Items</MEASURE_NAME>")) << measures;
    EXPECT_FALSE(has(measures, "Revenue"));
    EXPECT_EQ(platform_.count(k_api + "d2/model"), 1u);

    // Taken before the credential edit, so that exactly one further login can be demanded below.
    const std::size_t grants = platform_.keycloak().grants().size();
    EXPECT_EQ(site_
                  .ok("POST", "/auth/edit?auth_key=" + auth_key_,
                      {{"content", {{"user_name", "boris"}, {"password", "pw-2"}}}})
                  .value("status", ""),
              "ok");
    (void)execute("REFRESH CUBE [Model]");
    const auto all = platform_.keycloak().grants();
    // Fatal, because the next line reads the last grant and would otherwise look at an older
    // login.
    ASSERT_EQ(all.size(), grants + 1);
    std::map<std::string, std::string> form(all.back().begin(), all.back().end());
    EXPECT_EQ(form["username"], "boris");
    EXPECT_EQ(form["password"], "pw-2");

    // A deleted connection takes its cube along: nothing answers from the old model.
    site_.ok("GET", "/connection/del?connection_key=" + key_);
    // Counted after the deletion, so the final check shows that the failed request did not fetch
    // the model again.
    const std::size_t models = platform_.count(k_api + "d2/model");
    const std::string gone = post(discover_request("MDSCHEMA_MEASURES"));
    EXPECT_FALSE(has(gone, "<MEASURE_NAME>Items</MEASURE_NAME>")) << gone;
    EXPECT_TRUE(has(gone, "Fault")) << gone;
    EXPECT_EQ(platform_.count(k_api + "d2/model"), models);
}

TEST_F(VisiologyCube, Olap4jWalksTheCubeAndReadsAPivotsCells) {
    const std::string url = olap4j_url(site_.service().port(), "/xmla/connection/" + key_);
    const ProgramRun walk = run_olap4j(url, {"walk"});
    // Fatal, since the output of a failed run says nothing about the cube.
    ASSERT_EQ(walk.status, 0) << walk.output << walk.errors;
    for (const char* name :
         {"[Sales].[Year]", "[Sales].[Region]", "[Calendar].[Month]", "[Measures].[Revenue]"})
        EXPECT_TRUE(has(walk.output, name)) << name << "\n" << walk.output << walk.errors;

    const ProgramRun cells = run_olap4j(url, {"execute", k_pivot});
    ASSERT_EQ(cells.status, 0) << cells.output << cells.errors;
    const std::vector<std::string> lines = output_lines(cells.output);
    std::vector<std::string> values;
    // A cell line reads "cell", ordinal and value, separated by tabs. Dropping the first 5
    // characters turns "cell\t4\t1.0" into "4\t1.0".
    for (const std::string& line : lines)
        if (line.starts_with("cell\t")) values.push_back(line.substr(5));
    // Columns All, 2023, 2024 by rows All, North, South: the fake's totals and detail rows.
    EXPECT_EQ(values, (std::vector<std::string>{"0\t7.0", "1\t3.0", "2\t4.0", "3\t5.0", "4\t1.0",
                                                "5\t4.0", "6\t2.0", "7\t2.0", "8\t(null)"}))
        << cells.output;
    EXPECT_TRUE(platform_.unexpected().empty()) << platform_.unexpected().front();
}

}  // namespace
}  // namespace vexa::test
