#include "core/md_query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connection_store.hpp"
#include "core/data_model.hpp"
#include "models/data_model.hpp"
#include "support/catalogue_env.hpp"
#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::core::md_query {
namespace {

using Json = nlohmann::ordered_json;
using models::ConflictDecision;
using models::MDSourceType;

class MdQueries : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // A model and a connection that share the row id: each query shows its own type only.
        connection_ = store_connection("xmla-key", "sqlite_test", Json::object());
        model_ = state_db()->add_record("models",
                                        {{"model_id", connection_},
                                         {"model_key", "model-key"},
                                         {"name", "Sales"},
                                         {"is_olap_visible", true}},
                                        "model_id");
    }
    static std::int64_t add_md(const std::string& key, const std::string& type,
                               const Json& source_id, const std::string& text = "SELECT 1") {
        return add({{"md_query_key", key},
                    {"name", "q " + key},
                    {"format", "Multidimensional"},
                    {"query", text},
                    {"description", nullptr},
                    {"source_id", source_id},
                    {"source_type", type}});
    }
    static std::vector<std::string> keys_of(const std::vector<sqlite::Row>& rows) {
        std::vector<std::string> keys;
        for (const auto& row : rows) keys.push_back(row.at("md_query_key").get<std::string>());
        return keys;
    }
    std::int64_t model_ = 0;
    std::int64_t connection_ = 0;
};

TEST_F(MdQueries, TheListingNamesEachSourceByItsOwnType) {
    ASSERT_EQ(model_, connection_);
    const std::string connection_key = *connection_store::get_key(connection_);
    add_md("on-proxy", "xmla_proxy", connection_);
    add_md("on-model", "model", model_);
    add_md("odd", "cube", model_);
    const std::vector<sqlite::Row> rows = get_records(std::nullopt);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], (Json{{"name", "q on-proxy"},
                             {"format", "Multidimensional"},
                             {"query", "SELECT 1"},
                             {"description", nullptr},
                             {"md_query_key", "on-proxy"},
                             {"source_type", "xmla_proxy"},
                             {"source_name", connection_key},
                             {"source_key", connection_key},
                             {"source_link", "/xmla_proxy/" + connection_key}}));
    EXPECT_EQ(rows[1]["source_name"], "Sales");
    EXPECT_EQ(rows[1]["source_key"], "model-key");
    EXPECT_EQ(rows[1]["source_link"], "/xmla/model-key");
    // A type of neither kind has no source members at all.
    EXPECT_EQ(rows[2], (Json{{"name", "q odd"},
                             {"format", "Multidimensional"},
                             {"query", "SELECT 1"},
                             {"description", nullptr},
                             {"md_query_key", "odd"},
                             {"source_type", "cube"}}));
}

TEST_F(MdQueries, FiltersByTypeAndThenByTheSourcesKey) {
    const std::string connection_key = *connection_store::get_key(connection_);
    add_md("p", "xmla_proxy", connection_);
    add_md("m", "model", model_);
    struct Case {
        std::optional<MDSourceType> type;
        std::optional<std::string> key;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"p", "m"}},
        {std::nullopt, "model-key", {"p", "m"}},  // a key without a type filters nothing
        {MDSourceType::model, std::nullopt, {"m"}},
        {MDSourceType::model, "", {"m"}},
        {MDSourceType::model, "model-key", {"m"}},
        {MDSourceType::model, connection_key, {}},
        {MDSourceType::xmla_proxy, connection_key, {"p"}},
        {MDSourceType::xmla_proxy, "x' OR '1'='1", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keys_of(get_records(c.type, c.key)), c.expected) << c.key.value_or("-");
    }
}

TEST_F(MdQueries, ARemovedSourceListsWithoutNameOrKeyAndStaysAwayFromItsSuccessor) {
    add_md("p", "xmla_proxy", connection_);
    add_md("m", "model", model_);
    add_md("gone", "model", 4242);
    models::data_model::remove(model_);
    connection_store::delete_(connection_);
    detach_source(MDSourceType::xmla_proxy, connection_);
    // A later model under the freed id.
    EXPECT_EQ(state_db()->add_record(
                  "models", {{"model_id", model_}, {"model_key", "later-key"}, {"name", "Later"}},
                  "model_id"),
              model_);
    for (const sqlite::Row& row : get_records(std::nullopt)) {
        SCOPED_TRACE(row.dump());
        EXPECT_TRUE(row.at("source_name").is_null());
        EXPECT_TRUE(row.at("source_key").is_null());
        EXPECT_EQ(row.at("source_link"),
                  row.at("source_type") == "model" ? "/xmla/" : "/xmla_proxy/");
    }
    const std::optional<models::MDQuery> detached = get_item({.key = "m"});
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->source_id, std::nullopt);
    EXPECT_EQ(get_item({.key = "gone"})->source_id, 4242);
}

TEST_F(MdQueries, LookUpsWipeAndOldRows) {
    const std::int64_t id = add_md("k", "model", model_);
    EXPECT_EQ(get_id("k"), id);
    EXPECT_EQ(get_id(std::string("nope")), std::nullopt);
    EXPECT_EQ(get_id(std::nullopt), std::nullopt);
    // Rows from before formats, or imported without one, read with nulls.
    state_db()->exec("UPDATE md_queries SET format = NULL, query = NULL");
    const std::optional<models::MDQuery> item = get_item({.item_id = id});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->format, std::nullopt);
    EXPECT_EQ(item->query, std::nullopt);
    EXPECT_EQ(item->source_type, "model");

    state_db()->connection([](sqlite::SqliteConnection& c) { wipe(c); });
    EXPECT_TRUE(get_records(std::nullopt).empty());
    EXPECT_EQ(state_db()
                  ->get_single_value("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                     "AND tbl_name = 'md_queries' AND name LIKE 'md_%_index'")
                  .get<std::int64_t>(),
              2);
}

TEST_F(MdQueries, TheUpgradeAddsTheFormatOnceAndPassesOverAFailure) {
    state_db()->exec("DROP TABLE md_queries");
    state_db()->exec(
        "CREATE TABLE md_queries (md_query_id INTEGER PRIMARY KEY, md_query_key VARCHAR UNIQUE, "
        "source_type VARCHAR, source_id INTEGER, name VARCHAR, query VARCHAR NULL, "
        "description VARCHAR NULL)");
    state_db()->exec(
        "INSERT INTO md_queries (md_query_key, source_type, name) VALUES ('old', 'model', 'old')");
    state_db()->connection([](sqlite::SqliteConnection& c) { update_tables(c, 1); });
    EXPECT_THROW((void)get_item({.key = "old"}), util::ValidationError);
    for (int round = 0; round < 2; ++round) {
        state_db()->connection([](sqlite::SqliteConnection& c) { update_tables(c, 0); });
    }
    EXPECT_THAT(log(), testing::HasSubstr("try updating md_queries"));
    EXPECT_THAT(log(), testing::HasSubstr("duplicate column name: format"));
    EXPECT_EQ(get_item({.key = "old"})->format, std::nullopt);
}

TEST(MdQueryRecords, BodiesAreCheckedByType) {
    const Json body = {{"source_type", "model"},
                       {"source_key", "k"},
                       {"name", "n"},
                       {"description", nullptr},
                       {"query", "SELECT 1"}};
    const auto made = util::from_json<models::NewMDQuery>(body);
    EXPECT_EQ(made.format, models::MDFormat::Multidimensional);
    Json without_description = body;
    without_description.erase("description");
    EXPECT_THROW((void)util::from_json<models::NewMDQuery>(without_description),
                 util::ValidationError);
    Json other_type = body;
    other_type["source_type"] = "cube";
    EXPECT_THROW((void)util::from_json<models::NewMDQuery>(other_type), util::ValidationError);
    const Json edit = {
        {"md_query_key", nullptr}, {"source_type", nullptr}, {"source_key", nullptr}, {"name", "x"},
        {"format", nullptr},       {"description", nullptr}, {"query", nullptr}};
    EXPECT_NO_THROW((void)util::from_json<models::MDQueryParams>(edit));
    Json partial = edit;
    partial.erase("query");
    EXPECT_THROW((void)util::from_json<models::MDQueryParams>(partial), util::ValidationError);
}

// ---- interchange ----

class MdQueryInterchange : public MdQueries {
  protected:
    models::MDQueryExport item(const std::string& key, const std::string& type,
                               std::optional<std::string> source_key) const {
        models::MDQueryExport made;
        made.name = "n";
        made.format = "Tabular";
        made.query = "SELECT @region";
        made.description = "d";
        made.md_query_key = key;
        made.source_type = type;
        made.source_key = std::move(source_key);
        return made;
    }
    models::ConnectionMap map() const { return {{"xmla-key", connection_}}; }
};

TEST_F(MdQueryInterchange, ANewItemIsStoredOnItsSource) {
    EXPECT_EQ(import_item(item("p", "xmla_proxy", "xmla-key"), std::nullopt, map()), std::nullopt);
    EXPECT_EQ(import_item(item("m", "model", "model-key"), std::nullopt, map()), std::nullopt);
    EXPECT_EQ(import_item(item("lost", "model", "no-model"), std::nullopt, map()), std::nullopt);
    EXPECT_EQ(import_item(item("odd", "cube", "x"), ConflictDecision::ignore, map()), std::nullopt);
    EXPECT_EQ(get_item({.key = "p"})->source_id, connection_);
    EXPECT_EQ(get_item({.key = "m"})->source_id, model_);
    EXPECT_EQ(get_item({.key = "lost"})->source_id, std::nullopt);
    EXPECT_EQ(get_item({.key = "odd"})->source_id, std::nullopt);
    EXPECT_EQ(get_item({.key = "p"})->format, "Tabular");
    // A pass-through source the document does not list: the caller's mistake.
    EXPECT_THROW((void)import_item(item("q", "xmla_proxy", "unlisted"), std::nullopt, map()),
                 util::HttpError);

    models::ExportUses uses;
    const auto exported = get_export("m", uses);
    ASSERT_TRUE(exported);
    EXPECT_EQ(util::to_json(*exported), util::to_json(item("m", "model", "model-key")));
    EXPECT_EQ(uses.models.keys(), (std::vector<std::string>{"model-key"}));
    EXPECT_EQ(uses.variables.keys(), (std::vector<std::string>{"region"}));
    EXPECT_EQ(get_export("p", uses)->source_key, "xmla-key");
    EXPECT_EQ(uses.connections.at("xmla-key"), "xmla-key");
    EXPECT_EQ(get_export("nope", uses), std::nullopt);
}

TEST_F(MdQueryInterchange, TheConflictTable) {
    const auto stored = item("k", "model", "model-key");
    struct Case {
        const char* label;
        std::string name;
        std::string text;
        std::string type;
        std::optional<ConflictDecision> decision;
        std::optional<ConflictDecision> answered;  // none: no conflict
        std::string stored_name;
        std::string stored_text;
    };
    const std::vector<Case> cases = {
        {"equal", "n", "SELECT @region", "model", std::nullopt, std::nullopt, "n",
         "SELECT @region"},
        {"equal_whatever_the_decision", "n", "SELECT @region", "model", ConflictDecision::replace,
         std::nullopt, "n", "SELECT @region"},
        {"name", "m", "SELECT @region", "model", std::nullopt, ConflictDecision::name_conflict, "n",
         "SELECT @region"},
        {"content", "n", "SELECT 2", "model", std::nullopt, ConflictDecision::content_conflict, "n",
         "SELECT @region"},
        {"type_is_content", "n", "SELECT @region", "xmla_proxy", std::nullopt,
         ConflictDecision::content_conflict, "n", "SELECT @region"},
        {"ignore", "m", "SELECT 2", "model", ConflictDecision::ignore, std::nullopt, "n",
         "SELECT @region"},
        {"undecided", "m", "SELECT 2", "model", ConflictDecision::undecided,
         ConflictDecision::content_conflict, "n", "SELECT @region"},
        {"name_conflict_sent_back", "m", "SELECT @region", "model", ConflictDecision::name_conflict,
         ConflictDecision::name_conflict, "n", "SELECT @region"},
        {"replace", "m", "SELECT 2", "model", ConflictDecision::replace, std::nullopt, "m",
         "SELECT 2"},
        {"merge", "m", "SELECT 2", "model", ConflictDecision::merge, std::nullopt, "m", "SELECT 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        state_db()->connection([](sqlite::SqliteConnection& conn) { wipe(conn); });
        ASSERT_EQ(import_item(stored, std::nullopt, map()), std::nullopt);
        auto incoming = stored;
        incoming.name = c.name;
        incoming.query = c.text;
        incoming.source_type = c.type;
        incoming.source_key = c.type == "model" ? "model-key" : "xmla-key";
        incoming.format = "Multidimensional";  // neither format nor description counts
        incoming.description = std::nullopt;
        const auto conflict = import_item(incoming, c.decision, map());
        if (c.answered) {
            ASSERT_TRUE(conflict);
            EXPECT_EQ(conflict->key, "k");
            EXPECT_EQ(conflict->location, models::ConflictLocation::md_query);
            EXPECT_EQ(conflict->decision, *c.answered);
            EXPECT_EQ(conflict->warning, std::nullopt);
        } else {
            EXPECT_EQ(conflict, std::nullopt);
        }
        const auto after = get_item({.key = "k"});
        EXPECT_EQ(after->name, c.stored_name);
        EXPECT_EQ(after->query, c.stored_text);
        // Format, description and source stay as stored.
        EXPECT_EQ(after->format, "Tabular");
        EXPECT_EQ(after->description, "d");
        EXPECT_EQ(after->source_type, "model");
        EXPECT_EQ(after->source_id, model_);
    }
}

}  // namespace
}  // namespace vexa::core::md_query
