// Execute over HTTP: the endpoint with the MDX execution registered and a fake local backend.
// Each failure is a SOAP Fault with its code, and the same cached backend answers the next
// request.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../http/test_client.hpp"
#include "support/olap_cube.hpp"
#include "xml/document.hpp"
#include "xmla/endpoint.hpp"
#include "xmla/execute_handler.hpp"
#include "xmla_server.hpp"

namespace {

namespace xmla = vexa::xmla;
using std::string;
using vexa::test::FakeCube;
using vexa::test::TestClient;
using Texts = std::vector<std::optional<string>>;
using Ints = std::vector<std::optional<std::int64_t>>;

// The cube built last, owned jointly with whatever the server keeps. A test can therefore change
// its data or read its recorded queries between requests. It is null until the first request has
// caused a build.
std::shared_ptr<FakeCube> g_cube;
int g_builds = 0;

// Opens the All member by one level with the measure in the slicer, which gives the captions "All"
// and "North" with the data from SetUp.
constexpr const char* k_good =
    "SELECT NON EMPTY Hierarchize({DrilldownLevel({[Sales].[Region].[All]})}) DIMENSION "
    "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Model] WHERE "
    "([Measures].[Revenue]) CELL PROPERTIES VALUE, FORMATTED_VALUE";

// CDATA lets the statement carry characters such as & and < unescaped, as long as it does not
// contain "]]>". The line break after the CDATA belongs to the statement's text and shows up in
// one expected fault. An empty format leaves the Format element out.
string execute_body(const string& statement, const string& format = "") {
    string properties = "<Properties><PropertyList><Catalog>VEXA</Catalog>";
    if (!format.empty()) properties += "<Format>" + format + "</Format>";
    properties += "</PropertyList></Properties>";
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>\n"
           "<![CDATA[\n" +
           statement + "]]>\n</Statement></Command>" + properties +
           "</Execute></soap:Body></soap:Envelope>";
}

class ExecuteEndpointTest : public vexa::test::XmlaServerTest {
  protected:
    // The count and the cube are reset before serving starts, so both describe this test alone.
    // The factory runs when a request first needs the backend, not here.
    void SetUp() override {
        XmlaServerTest::SetUp();
        g_builds = 0;
        g_cube.reset();
        xmla::register_execute_handler();
        serve([](const string& key) {
            ++g_builds;
            g_cube = std::make_shared<FakeCube>(key);
            // The rows are (North, 25) and (All, 100). All comes second on purpose of the check:
            // the answer must list it first, so the order has to come from the query and not from
            // the frame.
            g_cube->data = [] {
                return vexa::test::test_batch(
                    {{"Sales.Region", Texts{"North", "All"}}, {"Revenue", Ints{25, 100}}});
            };
            return g_cube;
        });
    }
    void TearDown() override {
        XmlaServerTest::TearDown();
        // The global would otherwise keep the cube alive into the next test.
        g_cube.reset();
    }

    // The path is the same for all requests of a test, so they meet the same cached backend.
    vexa::xml::Document post(const string& body) {
        TestClient client(port());
        const TestClient::Answer answer = client.request("POST", "/xmla/local/model-1", body, {});
        EXPECT_EQ(answer.status(), 200);
        EXPECT_EQ(answer.header("Content-Type"), "text/xml; charset=utf-8");
        return vexa::xml::parse_document(answer.message.body());
    }

    static std::pair<string, string> fault_of(const vexa::xml::Document& doc) {
        const auto fault = doc.root()->child("Body")->child("Fault");
        if (!fault) return {"(none)", ""};
        return {fault->child("faultcode")->text().value_or(""),
                fault->child("faultstring")->text().value_or("")};
    }

    // The captions of the columns axis of a good statement's answer.
    std::vector<string> good_captions() {
        const auto doc = post(execute_body(k_good));
        EXPECT_EQ(fault_of(doc).first, "(none)");
        std::vector<string> out;
        const auto root =
            doc.root()->child("Body")->child("ExecuteResponse")->child("return")->child("root");
        for (const auto& tuple : root->child("Axes")->child("Axis")->child("Tuples")->children())
            out.push_back(tuple.child("Member")->child("Caption")->text().value_or(""));
        return out;
    }
};

TEST_F(ExecuteEndpointTest, FailuresAreFaultsAndTheBackendServesOn) {
    EXPECT_EQ(good_captions(), (std::vector<string>{"All", "North"}));
    const struct {
        const char* name;
        string body;
        std::pair<string, string> fault;
        // Runs just before the case's request. When set, it replaces the cube's data, and the loop
        // puts the good data back afterwards.
        std::function<void()> before = nullptr;
    } cases[] = {
        {"MDX that does not parse",
         execute_body("SELECT FROM WHERE"),
         {"404", "MDX parsing failed"}},
        {"a tabular statement",
         execute_body("EVALUATE Sales", "TaBuLaR"),
         {"404", "DAX not supported"}},
        {"a cell-ordinal query over two column items",
         execute_body("SELECT {[Sales].[Region].[All], [Date].[Year].[All]} ON COLUMNS FROM "
                      "[Model] CELL PROPERTIES CELL_ORDINAL"),
         {"11",
          "Unsupported query (axis dim > 1 for CELL_ORDINAL query): SELECT "
          "{[Sales].[Region].[All], [Date].[Year].[All]} ON COLUMNS FROM [Model] CELL PROPERTIES "
          // The statement as read, its line break after the CDATA included.
          "CELL_ORDINAL\n"}},
        {"a frame missing a column",
         execute_body(k_good),
         {"13", "'Sales.Region'"},
         [] { g_cube->data = [] {
                  return vexa::test::test_batch({{"Revenue", Ints{1}}});
              }; }},
    };
    // After every failure the good query is repeated, to show that the failure left nothing behind
    // in the cached backend.
    for (const auto& c : cases) {
        if (c.before) c.before();
        EXPECT_EQ(fault_of(post(c.body)), c.fault) << c.name;
        if (c.before) {
            g_cube->data = [] {
                return vexa::test::test_batch(
                    {{"Sales.Region", Texts{"North", "All"}}, {"Revenue", Ints{25, 100}}});
            };
        }
        EXPECT_EQ(good_captions(), (std::vector<string>{"All", "North"})) << c.name;
    }
    // One build for all nine requests: a failed Execute does not drop the backend from the cache.
    EXPECT_EQ(g_builds, 1);
    // One query for the opening request, four for the good ones after the cases and one for the
    // incomplete frame: 1 + 4 + 1 = 6. The other three cases fail before asking the backend for
    // data.
    EXPECT_EQ(g_cube->data_queries.size(), 6U);
}

TEST_F(ExecuteEndpointTest, EntityReferencesInTheStatementReadAsTheirCharacters) {
    // Written as &amp; in the markup, so the MDX parser has to receive .&[North], a member named
    // by its key.
    const string statement =
        "SELECT {[Sales].[Region].&amp;[North]} ON COLUMNS FROM [Model] CELL PROPERTIES "
        "CELL_ORDINAL";
    // Built by hand because execute_body uses CDATA, in which &amp; would stay five literal
    // characters and the test would prove nothing.
    const string body =
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>" +
        statement + "</Statement></Command><Properties/></Execute></soap:Body></soap:Envelope>";
    const auto doc = post(body);
    EXPECT_EQ(fault_of(doc).first, "(none)");
    const auto member = doc.root()
                            ->child("Body")
                            ->child("ExecuteResponse")
                            ->child("return")
                            ->child("root")
                            ->child("Axes")
                            ->child("Axis");
    ASSERT_TRUE(member);
    // A plain member: the empty frame, without a backend call.
    EXPECT_TRUE(g_cube->data_queries.empty());
}

}  // namespace
