// The built service with a Foresight connection: listed with its form, stored under the key of
// its engine name (a second one refused), checked as an error, passed through as an empty body,
// and served over /xmla/connection/<key> as an empty cube: Discover lists only the server's own
// rows, data queries and drillthroughs fault with code 13, a child count is 0, DAX is refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/crypto.hpp"
#include "http/test_client.hpp"
#include "support/service_site.hpp"
#include "support/xmla_requests.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;

// Drives one service from start to end: it finds the engine in the listing, adds a connection with
// it, and then sends XMLA requests whose URLs end in the key that the add call returned, so the
// steps must keep this order. Answers to the XMLA requests are searched as plain text through
// `has` and not parsed, which makes the exact spelling of an element part of what is tested.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ForesightService, AStoredConnectionIsAnEmptyCube) {
    ServiceSite site("a foresight salt");
    Json foresight;
    // `foresight` stays null when no entry has the name, and the assertion after the loop then
    // ends the test before fields of a null value are compared.
    for (const Json& info : site.ok("GET", "/connection/get_engines_info"))
        if (info["name"] == "foresight") foresight = info;
    ASSERT_FALSE(foresight.is_null());
    EXPECT_EQ(foresight["kind"], "xmla");
    EXPECT_EQ(foresight["display_name"], "Foresight");
    EXPECT_EQ(foresight["icon_file"], "olap.svg");
    EXPECT_EQ(foresight["valid_auth"], Json::array({"basic"}));
    std::vector<std::string> names;
    for (const Json& option : foresight["options"]) names.push_back(option["name"]);
    // Comparing vectors fixes the order of the form's options as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"url", "debug_content", "debug_api"}));

    const Json body = {
        {"name", "fs"},
        {"engine", "foresight"},
        {"auth_key", nullptr},
        {"custom_options", {{"url", "http://127.0.0.1:9/fs"}, {"debug_api", "TRUE"}}}};
    // A reply without the key gives an empty string here, so the failure shows up in the next
    // comparison and not as an exception.
    const std::string key = site.ok("POST", "/connection/add", body).value("connection_key", "");
    // The key depends on the engine name alone: "fs", the connection's own name, has no part in
    // it. That is why the same body sent again collides.
    EXPECT_EQ(key, core::sha256_hex("foresight"));
    const auto second = site.call("POST", "/connection/add", body);
    EXPECT_NE(second.status(), 200);
    EXPECT_TRUE(has(second.message.body(), "Connection already exists")) << second.message.body();

    // The second round shows that a repeated check answers as the first did.
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(site.ok("GET", "/connection/check?connection_key=" + key),
                  Json({{"status", "error"}}));

    // The key is appended to `path`, so a path has to end in a slash. Each request opens its own
    // client.
    auto post = [&](const std::string& path, const std::string& request) {
        TestClient client(site.service().port());
        return client.request("POST", path + key, request, {{"Content-Type", "text/xml"}});
    };
    const auto passed = post("/xmla_proxy/", discover_request("MDSCHEMA_CUBES"));
    EXPECT_EQ(passed.status(), 200);
    EXPECT_EQ(passed.message.body(), "");

    const std::string cubes =
        post("/xmla/connection/", discover_request("MDSCHEMA_CUBES")).message.body();
    EXPECT_TRUE(has(cubes, "<CUBE_NAME>Model</CUBE_NAME>")) << cubes;
    const std::string dimensions =
        post("/xmla/connection/", discover_request("MDSCHEMA_DIMENSIONS")).message.body();
    EXPECT_TRUE(has(dimensions, "<DIMENSION_UNIQUE_NAME>[Measures]</DIMENSION_UNIQUE_NAME>"))
        << dimensions;
    std::size_t rows = 0;
    // The search resumes one character after the last hit, so it moves on and ends at npos.
    for (std::size_t at = dimensions.find("<row>"); at != std::string::npos;
         at = dimensions.find("<row>", at + 1))
        ++rows;
    EXPECT_EQ(rows, 1u) << dimensions;  // the measures' dimension alone

    const std::string child_count =
        "WITH MEMBER [Measures].cChildren AS "
        "'AddCalculatedMembers([Sales].[Region].CurrentMember.Children).Count' SET "
        "FilteredMembers AS '{[Sales].[Region].[All]}' SELECT {[Measures].cChildren} ON COLUMNS, "
        "AddCalculatedMembers(FilteredMembers) DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON ROWS "
        "FROM [Model]";
    const std::string count =
        post("/xmla/connection/", execute_request(child_count, "Multidimensional")).message.body();
    EXPECT_FALSE(has(count, "Fault")) << count;
    EXPECT_TRUE(has(count, "<Cell CellOrdinal=\"0\"/>")) << count;  // a count of 0: no value

    // An empty code marks a statement that must be answered without a fault, here REFRESH CUBE;
    // the other rows name the fault code they expect.
    for (const auto& [statement, format, code] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"SELECT {[Measures].[x]} ON COLUMNS FROM [Model]", "Multidimensional", "13"},
             {"DRILLTHROUGH MAXROWS 5 SELECT FROM [Model] WHERE ([Measures].[x], "
              "[Sales].[Region].&[North])",
              "Multidimensional", "13"},
             {"REFRESH CUBE [Model]", "Multidimensional", ""},
             {"EVALUATE ROW(\"x\", 1)", "Tabular", "404"}}) {
        const std::string answer =
            post("/xmla/connection/", execute_request(statement, format)).message.body();
        if (code.empty()) {
            EXPECT_FALSE(has(answer, "Fault")) << statement << ": " << answer;
        } else {
            EXPECT_TRUE(has(answer, "<faultcode>" + code + "</faultcode>"))
                << statement << ": " << answer;
        }
    }
    // The loop checked the code of a DAX fault; this checks that its text tells the reader why.
    EXPECT_TRUE(
        has(post("/xmla/connection/", execute_request("EVALUATE 1", "Tabular")).message.body(),
            "DAX not supported"));
}

}  // namespace
}  // namespace vexa::test
