// The interchange records: reading documents (required members, nulls, defaults, wrong types),
// the conflict record and its enumerations, is_error_present, and the interchange file's text.

#include "models/interchange.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/interchange_file.hpp"
#include "export/export_helpers.hpp"
#include "models/connection.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::models {

using catalogue::export_result;

namespace {

using Json = nlohmann::ordered_json;

// Null and absent are two different things for these members: null is read as an unset optional,
// while the next test shows that leaving the member out is refused.
TEST(MainExportTest, ADocumentWithAllMembersNullIsRead) {
    const auto document = util::from_json<MainExport>(Json::parse(
        R"({"models":null,"queries":null,"connections":null,"variables":null,"md_queries":null})"));
    EXPECT_FALSE(document.models);
    EXPECT_FALSE(document.md_queries);
}

TEST(MainExportTest, EveryMemberIsRequired) {
    for (const char* member : {"models", "queries", "connections", "variables", "md_queries"}) {
        // Parsed anew in each round, so exactly one member is missing from the document under
        // test.
        Json document = Json::parse(
            R"({"models":[],"queries":[],"connections":[],"variables":[],"md_queries":[]})");
        document.erase(member);
        EXPECT_THROW(util::from_json<MainExport>(document), util::ValidationError) << member;
    }
}

TEST(MainExportTest, RecordsLackingARequiredFieldOrOfAWrongTypeAreRefused) {
    // Ends in a comma with the object still open. Each text in the loop supplies the last member
    // and the closing brace, so the joined document is valid JSON and only its "queries" can be
    // the reason for the refusal.
    const char* base = R"({"models":null,"connections":null,"variables":null,"md_queries":null,)";
    for (const char* queries : {
             R"("queries":[{"name":"q","query_key":"k","connection_key":"c"}]})",  // no query
             R"("queries":[{"name":"q","query":1,"query_key":"k","connection_key":"c"}]})",
             R"("queries":{"name":"q"}})",
         }) {
        // The three documents fail for different reasons: a required field is absent, a number
        // stands where text is needed, and an object stands where the array is needed.
        EXPECT_THROW(util::from_json<MainExport>(Json::parse(std::string(base) + queries)),
                     util::ValidationError)
            << queries;
    }
    EXPECT_THROW(util::from_json<UserVarExport>(Json::parse(R"({"name":"v","val":"1"})")),
                 util::ValidationError);
    // In a content row is_olap_visible is required. The field of the same name on the model itself
    // may be left out, as the next test shows.
    EXPECT_THROW(util::from_json<DataModelContent>(Json::parse(R"({"query_key":"k"})")),
                 util::ValidationError);
}

TEST(MainExportTest, AModelWithoutMeasuresOrVisibilityTakesTheDefaultsAndWritesThemBack) {
    // The member "unknown" belongs to no field. Reading passes over it, and it is gone from the
    // text written back below.
    const auto model = util::from_json<DataModelExport>(Json::parse(
        R"({"name":"m","model_key":"k","content":[{"query_key":"q","is_olap_visible":false}],
            "links":[],"unknown":1})"));
    EXPECT_FALSE(model.measures);
    // The model's default is true even though its only content row says false: the two flags are
    // read independently.
    EXPECT_TRUE(model.is_olap_visible);
    // Reading and writing is not the identity here: the defaults become explicit, so "measures"
    // appears as null and "is_olap_visible" as true although the input had neither.
    EXPECT_EQ(
        util::to_json(model).dump(),
        R"({"name":"m","model_key":"k","content":[{"query_key":"q","is_olap_visible":false}],)"
        R"("links":[],"measures":null,"is_olap_visible":true})");
}

TEST(MainExportTest, MembersComeInTheirOrderWithEveryOptionalFieldPresent) {
    // The members are filled in a different order from the one expected in the output, which shows
    // that the order comes from the record and not from the assignments.
    MainExport document;
    // The values are matched to fields by position. Neighbours such as "qk" and "ck" are both
    // text, so swapping two fields in the record would still compile; the expected text below is
    // what catches it.
    document.queries = std::vector<QueryExport>{{"Продажи", "SELECT 1", std::nullopt, "qk", "ck",
                                                 "a", std::nullopt, std::nullopt, std::nullopt}};
    document.md_queries =
        std::vector<MDQueryExport>{{"mdx", "Tabular", "SELECT", std::nullopt, "mk", "model", "m"}};
    document.variables = std::vector<UserVarExport>{{"v", true, "1", std::nullopt}};
    document.connections = std::vector<ConnectionID>{{"ck", "Main"}};
    EXPECT_EQ(util::to_json(document).dump(),
              R"({"models":null,"queries":[{"name":"Продажи","query":"SELECT 1",)"
              R"("description":null,"query_key":"qk","connection_key":"ck","author":"a",)"
              R"("author_pub":null,"author_sign":null,"query_sign":null}],)"
              R"("connections":[{"connection_key":"ck","name":"Main"}],)"
              R"("variables":[{"name":"v","is_string":true,"val":"1","query_key":null}],)"
              R"("md_queries":[{"name":"mdx","format":"Tabular","query":"SELECT",)"
              R"("description":null,"md_query_key":"mk","source_type":"model",)"
              R"("source_key":"m"}]})");
}

TEST(ImportConflictTest, DecisionAndWarningHaveDefaults) {
    // Only "key" and "location" are needed to read a conflict; the other two members are filled in
    // and then written out in full.
    const auto conflict =
        util::from_json<ImportConflict>(Json::parse(R"({"key":"k","location":"md_query"})"));
    EXPECT_EQ(conflict.location, ConflictLocation::md_query);
    EXPECT_EQ(conflict.decision, ConflictDecision::undecided);
    EXPECT_FALSE(conflict.warning);
    EXPECT_EQ(util::to_json(conflict).dump(),
              R"({"key":"k","location":"md_query","decision":"undecided","warning":null})");
}

TEST(ImportConflictTest, EnumerationsTravelAsTheirNamesAndRefuseOthers) {
    const auto conflict = util::from_json<ImportConflict>(
        Json::parse(R"({"key":"v","location":"variable","decision":"content_conflict",)"
                    R"("warning":"wrong_signature"})"));
    EXPECT_EQ(conflict.decision, ConflictDecision::content_conflict);
    EXPECT_EQ(conflict.warning, ConflictWarning::wrong_signature);
    // Each name goes from text to member and back, so a name that is read as the wrong member
    // comes out different.
    for (const char* decision :
         {"undecided", "name_conflict", "content_conflict", "ignore", "replace", "merge"}) {
        EXPECT_EQ(util::to_json(util::from_json<ConflictDecision>(decision)), decision);
    }
    // Each of the three documents has a single fault: an unknown decision, an unknown location,
    // and no key.
    EXPECT_THROW(util::from_json<ImportConflict>(
                     Json::parse(R"({"key":"k","location":"model","decision":"overwrite"})")),
                 util::ValidationError);
    EXPECT_THROW(util::from_json<ImportConflict>(Json::parse(R"({"key":"k","location":"table"})")),
                 util::ValidationError);
    EXPECT_THROW(util::from_json<ImportConflict>(Json::parse(R"({"location":"model"})")),
                 util::ValidationError);
}

TEST(ImportConflictTest, AnErrorIsPresentWhenAConflictCarriesAWarning) {
    // The pair is chosen so that the decision cannot be what counts: `plain` has a name conflict
    // and no warning, while `warned` is still undecided but carries one.
    const ImportConflict plain{"a", ConflictLocation::query, ConflictDecision::name_conflict, {}};
    const ImportConflict warned{"b", ConflictLocation::query, ConflictDecision::undecided,
                                ConflictWarning::wrong_signature};
    // An empty list holds no warning, so the answer is false.
    EXPECT_FALSE(ImportConflict::is_error_present({}));
    EXPECT_FALSE(ImportConflict::is_error_present({plain}));
    EXPECT_TRUE(ImportConflict::is_error_present({warned}));
    // The warning sits between two plain conflicts, so looking at the first or the last one alone
    // would miss it.
    EXPECT_TRUE(ImportConflict::is_error_present({plain, warned, plain}));
}

TEST(ExportResultTest, AnEmptyDocumentIsFiveEmptyArraysIndentedByTwo) {
    // Each member is set to an empty vector on purpose. An unset member would be written as null
    // instead of [], as the next test shows.
    MainExport document{std::vector<DataModelExport>{}, std::vector<QueryExport>{},
                        std::vector<ConnectionID>{}, std::vector<UserVarExport>{},
                        std::vector<MDQueryExport>{}};
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "export.json";
    std::ofstream(path) << "an older, longer file that is replaced";
    export_result(document, path.string());
    // An empty array stays on one line despite the indent, and no line break follows the last
    // brace.
    EXPECT_EQ(test::read_file(path),
              "{\n  \"models\": [],\n  \"queries\": [],\n  \"connections\": [],\n"
              "  \"variables\": [],\n  \"md_queries\": []\n}");
}

TEST(ExportResultTest, NestedRecordsAndNonAsciiTextAreWrittenAsTheyAre) {
    // The row's visibility is true and the model's is false, so mixing up the two would change the
    // text. The measures are an empty vector, not unset, and come out as [] where an unset one
    // gives null.
    MainExport document{
        std::vector<DataModelExport>{
            {"Модель", "mk", {{"q1", true}}, {}, std::vector<MeasureExport>{}, false}},
        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "export.json";
    export_result(document, path.string());
    EXPECT_EQ(test::read_file(path),
              "{\n"
              "  \"models\": [\n"
              "    {\n"
              "      \"name\": \"Модель\",\n"
              "      \"model_key\": \"mk\",\n"
              "      \"content\": [\n"
              "        {\n"
              "          \"query_key\": \"q1\",\n"
              "          \"is_olap_visible\": true\n"
              "        }\n"
              "      ],\n"
              "      \"links\": [],\n"
              "      \"measures\": [],\n"
              "      \"is_olap_visible\": false\n"
              "    }\n"
              "  ],\n"
              "  \"queries\": null,\n"
              "  \"connections\": null,\n"
              "  \"variables\": null,\n"
              "  \"md_queries\": null\n"
              "}");
}

TEST(ExportResultTest, TheConnectionsFileIsWrittenWithEveryMember) {
    // Nothing is filled in: `connections` starts as an empty list and is written as [], while the
    // other three members start unset and are written as null.
    ConnectionsExport document;
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "connections.json";
    export_result(document, path.string());
    EXPECT_EQ(test::read_file(path),
              "{\n  \"auth\": null,\n  \"connections\": [],\n  \"settings\": null,\n"
              "  \"settings_links\": null\n}");
}

TEST(ExportResultTest, AFileThatCannotBeWrittenFails) {
    vexa::test::TempDir folder;
    // The folder "no" does not exist, and export_result does not create it, unlike
    // validate_export_path with the folder of its target. A caller has to make the folder first.
    EXPECT_THROW(export_result(ConnectionID{"k", "n"}, (folder / "no" / "x.json").string()),
                 std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vexa::models
