// olap4j's XMLA driver, a real XMLA client, against the XMLA endpoint served in process with the
// Discover dispatch and a fake backend: it walks the cube's metadata, resolves a member, and
// gets the endpoint's fault where it asks for what is not served. The request types the driver
// sent are printed at the end, so a reader sees what such a client asks for.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discover_support.hpp"
#include "support/olap4j.hpp"
#include "xml/document.hpp"
#include "xmla/discover_handler.hpp"
#include "xmla/endpoint.hpp"
#include "xmla_server.hpp"

namespace {

namespace xmla = vexa::xmla;
using Lines = std::vector<std::string>;
using Names = std::set<std::string>;

// The request types of the Discover requests that reached the endpoint, in order.
std::mutex g_types_mutex;
std::vector<std::string> g_types;

xmla::ContentPtr recording_discover(const vexa::xml::Element& request, xmla::XMLABackend& backend) {
    {
        const std::scoped_lock lock(g_types_mutex);
        const auto type = request.child("RequestType");
        g_types.push_back(type ? type->text().value_or("") : "(none)");
    }
    return xmla::discover_exec(request, backend);
}

class Olap4jTest : public vexa::test::XmlaServerTest {
  protected:
    void SetUp() override {
        XmlaServerTest::SetUp();
        xmla::set_discover_handler(recording_discover);
        serve([](const std::string&) { return vexa::test::discover::shared_example_backend(); });
    }

    std::string url() const { return vexa::test::olap4j_url(port(), "/xmla/local/m1"); }

    // The harness's lines of `kind`, with the kind and tab taken off.
    static Names of_kind(const Lines& lines, const std::string& kind) {
        Names names;
        for (const std::string& line : lines) {
            if (line.starts_with(kind + "\t")) names.insert(line.substr(kind.size() + 1));
        }
        return names;
    }
};

TEST_F(Olap4jTest, DriverWalksTheCubeResolvesAMemberAndReportsFaults) {
    const vexa::test::ProgramRun walk = vexa::test::run_olap4j(url(), {"walk"});
    ASSERT_EQ(walk.status, 0) << walk.output << walk.errors;
    const Lines lines = vexa::test::output_lines(walk.output);
    EXPECT_EQ(of_kind(lines, "catalog"), Names{"VEXA"});
    EXPECT_EQ(of_kind(lines, "schema"), Names{""});
    EXPECT_EQ(of_kind(lines, "cube"), Names{"Model"});
    EXPECT_EQ(of_kind(lines, "dimension"), (Names{"[Measures]", "[Sales]", "[Dates]"}));
    // Every rowset answers all its rows, so the driver, asking per dimension, attaches every
    // hierarchy to each dimension: compared as sets.
    EXPECT_EQ(of_kind(lines, "hierarchy"),
              (Names{"[Measures]", "[Sales].[Region]", "[Sales].[Amount]", "[Dates].[Year]"}));
    EXPECT_EQ(
        of_kind(lines, "level"),
        (Names{"[Measures].[MeasuresLevel]", "[Sales].[Region].[(All)]",
               "[Sales].[Region].[Region]", "[Sales].[Amount].[(All)]", "[Sales].[Amount].[Amount]",
               "[Dates].[Year].[(All)]", "[Dates].[Year].[Year]"}));
    EXPECT_TRUE(of_kind(lines, "measure").contains("[Measures].[Revenue]")) << walk.output;
    EXPECT_FALSE(of_kind(lines, "database").empty()) << walk.output;

    const vexa::test::ProgramRun lookup =
        vexa::test::run_olap4j(url(), {"lookup", "[Sales].[Region].[All]"});
    ASSERT_EQ(lookup.status, 0) << lookup.output << lookup.errors;
    EXPECT_EQ(of_kind(vexa::test::output_lines(lookup.output), "member"),
              Names{"[Sales].[Region].[All]"});

    // Members of a column level come with no TREE_OP: the endpoint's fault "13" reaches the
    // driver's exception.
    const vexa::test::ProgramRun members =
        vexa::test::run_olap4j(url(), {"members", "[Sales].[Region].[Region]"});
    EXPECT_EQ(members.status, 2) << members.output << members.errors;
    EXPECT_NE(members.output.find("error\t"), std::string::npos) << members.output;
    EXPECT_NE(members.output.find("13"), std::string::npos) << members.output;
    EXPECT_NE(members.output.find("TREE_OP"), std::string::npos) << members.output;

    std::set<std::string> types;
    {
        const std::scoped_lock lock(g_types_mutex);
        types.insert(g_types.begin(), g_types.end());
    }
    std::cout << "Request types olap4j sent:";
    for (const std::string& type : types) std::cout << " " << type;
    std::cout << std::endl;
    for (const char* type :
         {"DISCOVER_DATASOURCES", "DBSCHEMA_CATALOGS", "MDSCHEMA_CUBES", "MDSCHEMA_DIMENSIONS",
          "MDSCHEMA_HIERARCHIES", "MDSCHEMA_LEVELS", "MDSCHEMA_MEASURES", "MDSCHEMA_MEMBERS"}) {
        EXPECT_TRUE(types.contains(type)) << type;
    }
}

}  // namespace
