// The Discover requests a spreadsheet pivot table opens a cube with, replayed over HTTP against
// the in-process XMLA endpoint with the Discover dispatch: each answer's DiscoverResponse
// matches its golden.

#include <gtest/gtest.h>

#include <string>

#include "../http/test_client.hpp"
#include "discover_support.hpp"
#include "xmla_server.hpp"

namespace {

namespace xmla = vexa::xmla;
using namespace vexa::test::discover;

// The properties the client sends with every Discover.
const std::string k_properties =
    "<Properties><PropertyList><Catalog>VEXA</Catalog><LocaleIdentifier>1049</LocaleIdentifier>"
    "<Format>Tabular</Format><Content>SchemaData</Content></PropertyList></Properties>";

// Both arguments go into the envelope as raw markup, so `restrictions` must be well-formed XML
// with its special characters already escaped. Unlike request() of the support header, this adds
// the SOAP wrapping and the session header.
std::string envelope(const std::string& type, const std::string& restrictions) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>"
           "<Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" SessionId=\"s1\"/>"
           "</soap:Header><soap:Body><Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\">"
           "<RequestType>" +
           type + "</RequestType><Restrictions><RestrictionList>" + restrictions +
           "</RestrictionList></Restrictions>" + k_properties +
           "</Discover></soap:Body></soap:Envelope>";
}

// Restrictions shared by the MDSCHEMA steps of the replay; each step appends its own after them.
const std::string k_cube = "<CATALOG_NAME>VEXA</CATALOG_NAME><CUBE_NAME>Model</CUBE_NAME>";

class DiscoverReplayTest : public vexa::test::XmlaServerTest {
  protected:
    void SetUp() override {
        XmlaServerTest::SetUp();
        // Runs before serve(), so the Discover dispatch is set up by the time a request can
        // arrive.
        xmla::init_discover();
        // The string argument is ignored: whatever is asked for gets the same metadata, in a fresh
        // backend per call, so no loaded state carries over from one call to the next.
        serve([](const std::string&) { return shared_example_backend(); });
    }

    // The DiscoverResponse of the answer, as a document of its own.
    std::string discover_response(const std::string& body) {
        vexa::test::TestClient client(port());
        const auto answer =
            client.request("POST", "/xmla/local/m1", body,
                           {{"SOAPAction", "urn:schemas-microsoft-com:xml-analysis:Discover"}});
        // An EXPECT, because gtest's ASSERT macros need a function that returns void; a wrong
        // status is recorded and the body is still examined.
        EXPECT_EQ(answer.status(), 200);
        const vexa::xml::Document doc = vexa::xml::parse_document(answer.message.body());
        const auto response = doc.root()->child("Body")->child("DiscoverResponse");
        // An answer without a DiscoverResponse, such as a SOAP fault, is reported with its whole
        // body, which tells more than a mismatch with a golden would.
        if (!response) {
            ADD_FAILURE() << answer.message.body();
            return {};
        }
        // Only the response element is written out, without the envelope. That lets cubes,
        // dimensions, hierarchies, levels and measures use the same goldens as discover_test.cpp,
        // where no envelope exists.
        vexa::xml::Writer out;
        vexa::xml::write_element(out, *response);
        out.finish();
        return out.take();
    }
};

TEST_F(DiscoverReplayTest, PivotTableOpeningRequestsAnswerTheirGoldens) {
    const struct {
        const char* golden;
        const char* type;
        std::string restrictions;
    } replay[] = {
        {"properties_pivot", "DISCOVER_PROPERTIES",
         "<PropertyName><Name>DbpropMsmdSubqueries</Name><Name>MdpropMdxSubqueries</Name>"
         "<Name>MdpropMdxDrillFunctions</Name><Name>MdpropMdxNamedSets</Name>"
         "<Name>MdpropMdxDdlExtensions</Name><Name>ProviderVersion</Name>"
         "<Name>DbpropMsmdActivityID</Name><Name>NotAProperty</Name></PropertyName>"},
        {"cubes", "MDSCHEMA_CUBES", k_cube + "<CUBE_SOURCE>1</CUBE_SOURCE>"},
        {"dimensions", "MDSCHEMA_DIMENSIONS",
         k_cube + "<CUBE_SOURCE>1</CUBE_SOURCE><DIMENSION_VISIBILITY>1</DIMENSION_VISIBILITY>"},
        {"hierarchies", "MDSCHEMA_HIERARCHIES",
         k_cube + "<CUBE_SOURCE>1</CUBE_SOURCE><HIERARCHY_VISIBILITY>3</HIERARCHY_VISIBILITY>"},
        {"levels", "MDSCHEMA_LEVELS",
         k_cube + "<CUBE_SOURCE>1</CUBE_SOURCE><LEVEL_VISIBILITY>3</LEVEL_VISIBILITY>"},
        {"measures", "MDSCHEMA_MEASURES", k_cube + "<MEASURE_VISIBILITY>3</MEASURE_VISIBILITY>"},
    };
    // All steps run against the one server started in SetUp, and a mismatch in one does not stop
    // the later ones.
    for (const auto& step : replay) {
        EXPECT_EQ(canonical(masked(discover_response(envelope(step.type, step.restrictions)))),
                  golden(step.golden))
            << step.type;
    }
}

}  // namespace
