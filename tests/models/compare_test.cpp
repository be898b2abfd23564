// The records of a comparison: which link a source object reads as, the defaults of the
// options, the JSON form of differences and the text form of a source.

#include "models/compare.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::models {
namespace {

using Json = nlohmann::ordered_json;

TEST(CompareRecords, ASourceObjectReadsAsOneOfTheTwoLinks) {
    // A path alone is enough for a FileLink, and the members left out stay empty.
    const CompareSource file = util::from_json<CompareSource>(Json{{"path", "a.csv"}});
    ASSERT_TRUE(std::holds_alternative<FileLink>(file));
    EXPECT_EQ(std::get<FileLink>(file).path, "a.csv");
    EXPECT_FALSE(std::get<FileLink>(file).setting_key);
    EXPECT_FALSE(std::get<FileLink>(file).sheet_name);

    // This object satisfies both links. DataLink wins, and the path is dropped without an error.
    const CompareSource both = util::from_json<CompareSource>(
        Json{{"path", "a.csv"}, {"connection_key", "k1"}, {"table_name", "sales"}});
    ASSERT_TRUE(std::holds_alternative<DataLink>(both));
    EXPECT_EQ(std::get<DataLink>(both).connection_key, "k1");
    EXPECT_EQ(std::get<DataLink>(both).table_name, "sales");

    // Neither link is complete here: FileLink lacks its path and DataLink its table_name.
    EXPECT_THROW((void)util::from_json<CompareSource>(Json{{"connection_key", "k1"}}),
                 util::ValidationError);
    EXPECT_THROW((void)util::from_json<CompareSource>(Json::array()), util::ValidationError);
}

TEST(CompareRecords, OptionsDefaults) {
    // An empty object is valid input, so every option here comes from its default.
    const CompareOptions options = util::from_json<CompareOptions>(Json::object());
    EXPECT_EQ(options.rows_limit, 10000);
    EXPECT_EQ(options.result_limit, 1000);
    EXPECT_FALSE(options.include_preview);
    EXPECT_EQ(options.preview_size, 100);
}

TEST(CompareRecords, ItemsWriteAllSixMembers) {
    CompareResultItem inserted;
    inserted.type = CompareResultType::col_insert;
    inserted.column = "d";
    // Comparing the dumped text also fixes the member order, with type last, and shows that unset
    // members are written as null.
    EXPECT_EQ(util::to_json(inserted).dump(),
              R"({"column":"d","row1":null,"row2":null,"value1":null,"value2":null,)"
              R"("type":"col_insert"})");
    CompareResultItem added;
    added.type = CompareResultType::formula_added;
    added.column = "B7";
    added.value1 = "SUM(A1:A6)";
    EXPECT_EQ(util::to_json(added)["value2"], nullptr);
    EXPECT_EQ(util::to_json(CompareResultItem{})["type"], "value_changed");
    // Empty lists are written as [] and not as null.
    EXPECT_EQ(util::to_json(CompareResult{}).dump(),
              R"({"items":[],"meta1":[],"data1":[],"meta2":[],"data2":[]})");
}

TEST(CompareRecords, TheTextFormOfASource) {
    // Values are quoted in the manner of Python's repr, with single quotes by default.
    EXPECT_EQ(source_text(DataLink{"k1", "sales"}), "connection_key='k1' table_name='sales'");
    // The apostrophe in the path switches the quotes to double ones, and each backslash is
    // doubled. An unset member prints None, while an empty string prints ''.
    EXPECT_EQ(source_text(FileLink{.path = R"(C:\data\it's.csv)", .sheet_name = ""}),
              R"(path="C:\\data\\it's.csv" setting_key=None sheet_name='')");
}

}  // namespace
}  // namespace vexa::models
