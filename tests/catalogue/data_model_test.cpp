/*
 * Checks how data models are stored, exported and imported, against a state database that holds
 * two saved queries, a and b. Most tests build a model document, pass it to import_item with or
 * without a decision, and then read the result back through get_export, the stores or plain row
 * counts. An import returns nothing when it is settled, returns a conflict when the caller has to
 * decide, and throws when a measure cannot be taken. Refused imports are checked by comparing a
 * snapshot of the model tables from before and after, so a partly written model would show.
 */
#include "catalogue/data_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/data_model_store.hpp"
#include "catalogue/measure_store.hpp"
#include "catalogue/query_store.hpp"
#include "support/catalogue_env.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::data_model {

using models::ConflictDecision;
using models::ConflictLocation;
using models::DataModelContent;
using models::DataModelExport;
using models::DataModelLink;
using models::ImportConflict;
using models::MeasureExport;

namespace {

using Json = nlohmann::ordered_json;
namespace store = catalogue::data_model_store;

// The ids serve the store calls, which link rows by number, while the keys serve the documents,
// which name queries by key.
class DataModels : public test::CatalogueTest {
  protected:
    // The base set-up has to run first, since the connection and the queries are written to the
    // state database. The connection only has to exist as a row: these tests store and compare the
    // query texts.
    void SetUp() override {
        CatalogueTest::SetUp();
        const std::int64_t connection = add_connection("sqlite_test", work() / "none.db");
        a_ = add_query("a", "SELECT 1 AS x", connection);
        b_ = add_query("b", "SELECT 2 AS y", connection);
        a_key_ = *query_store::get_query_key(a_);
        b_key_ = *query_store::get_query_key(b_);
    }
    // The table name is joined into the statement as it stands, so pass only literal names.
    static std::int64_t count(const std::string& table) {
        return state_db()->get_single_value("SELECT count(*) FROM " + table).get<std::int64_t>();
    }
    //! Every row of the model tables, for "nothing was written".
    static Json snapshot() {
        // The rows are compared with their ids, so deleting a row and writing it again under
        // another id would also count as a change.
        Json tables = Json::object();
        for (const char* table : {"models", "model_content", "model_link", "measures"}) {
            tables[table] = state_db()->execute(std::string("SELECT * FROM ") + table);
        }
        return tables;
    }
    // The default expression reads column x of query a, so the sources derived from it are {"a":
    // ["x"]}.
    static MeasureExport measure(const std::string& key, const std::string& name,
                                 const std::string& expression = "SUM(a.x)") {
        return {.measure_key = key,
                .name = name,
                .description = std::nullopt,
                .expression = expression};
    }
    // Each call builds a fresh copy that a test can alter. Measure keys and names are unique over
    // all models, so a second document stored beside the first must drop or replace its measure m1
    // "Total", whatever model key it has.
    DataModelExport document(const std::string& key = "model-1") const {
        DataModelExport model;
        model.name = "Sales";
        model.model_key = key;
        model.content = {{.query_key = a_key_, .is_olap_visible = true},
                         {.query_key = b_key_, .is_olap_visible = false}};
        model.links = {
            {.left_source = a_key_, .right_source = b_key_, .left_field = "x", .right_field = "y"}};
        model.measures = std::vector<MeasureExport>{measure("m1", "Total")};
        model.is_olap_visible = true;
        return model;
    }

    std::int64_t a_ = 0;
    std::int64_t b_ = 0;
    std::string a_key_;
    std::string b_key_;
};

// ---- the store ----

TEST_F(DataModels, LookUpsTheNameWinningAndTheLowestIdForAName) {
    // Two models share a name on purpose: only the key has to tell them apart, so a lookup by name
    // needs a rule for choosing one.
    const std::int64_t first = store::add_model("Sales", "k1", true);
    const std::int64_t second = store::add_model("Sales", "k2", false);
    const std::int64_t third = store::add_model("Other", "k3", true);
    EXPECT_EQ(get_model_id("Sales"), first);
    // The name and the key point at different models here; the result is the one named "Other",
    // not k2.
    EXPECT_EQ(get_model_id("Other", std::string("k2")), third);
    EXPECT_EQ(get_model_id(std::nullopt, std::string("k2")), second);
    EXPECT_EQ(get_model_id(std::nullopt, std::string("nope")), std::nullopt);
    EXPECT_EQ(store::get_key(std::nullopt, second), "k2");
    EXPECT_EQ(store::get_raw_record({.item_id = third})->at("name"), "Other");
    EXPECT_TRUE(store::get_raw_record({.key = "k1"})->at("last_updated").is_null());
    // Neither given: no statement is run.
    state_db()->exec("DROP TABLE models");
    // With the table gone, any query on it would throw, so an empty answer proves that none was
    // made.
    EXPECT_EQ(get_model_id(), std::nullopt);
}

TEST_F(DataModels, SourcesAndLinksAsTheRoutesEditThem) {
    const std::int64_t model = store::add_model("Sales", "k1", true);
    const std::int64_t other = store::add_model("Other", "k2", true);
    store::put_source(model, a_, true);
    store::put_source(model, a_, false);  // once per query: the flag is replaced
    store::put_source(model, b_, true);
    store::set_source_visibility(model, b_, false);
    store::set_source_visibility(model, 4242, true);  // no such source: nothing added
    // Three put_source calls and one visibility change on an unknown id leave two rows: one for a
    // and one for b.
    EXPECT_EQ(count("model_content"), 2);
    const auto sources = store::list_sources(model);
    ASSERT_EQ(sources.size(), 2U);
    // The flag reads 0 because the second put_source for a replaced the first. It comes back as a
    // number, not as a boolean.
    EXPECT_EQ(sources[0], (Json{{"query_key", a_key_},
                                {"name", "a"},
                                {"query", "SELECT 1 AS x"},
                                {"connection_key", "sqlite_test:" + (work() / "none.db").string()},
                                {"connection_name", "sqlite_test:" + (work() / "none.db").string()},
                                {"is_olap_visible", 0}}));
    EXPECT_EQ(sources[1]["is_olap_visible"], 0);

    const std::int64_t link = store::add_link(model, a_, "x", b_, "y");
    // Links are not unique: the same four values make a second row with the next id.
    EXPECT_EQ(store::add_link(model, a_, "x", b_, "y"), link + 1);
    // This link runs the other way and belongs to the other model, so it can show that removing a
    // source is limited to one model.
    const std::int64_t kept = store::add_link(other, b_, "y", a_, "x");
    EXPECT_EQ(store::link_model_key(kept), "k2");
    EXPECT_EQ(store::link_model_key(4242), std::nullopt);
    EXPECT_EQ(store::list_links(model)[0], (Json{{"link_id", link},
                                                 {"left_table", "a"},
                                                 {"left_field", "x"},
                                                 {"right_table", "b"},
                                                 {"right_field", "y"}}));
    // A source goes with the model's links on either side; another model's stay.
    store::remove_source(model, b_);
    EXPECT_EQ(store::list_sources(model).size(), 1U);
    // Both copies of the link went, although b stood on their right side only.
    EXPECT_TRUE(store::list_links(model).empty());
    EXPECT_EQ(store::list_links(other).size(), 1U);
    store::delete_link(kept);
    // Deleting an id that does not exist is accepted silently.
    store::delete_link(4242);
    EXPECT_EQ(count("model_link"), 0);

    // A deleted query leaves every model.
    store::put_source(other, a_, true);
    store::add_link(other, a_, "x", b_, "y");
    // At this point a is a source of both models and the left side of one link. The call works on
    // the connection it is given, so it can be part of a caller's larger change.
    state_db()->connection([&](sqlite::SqliteConnection& c) { store::remove_query(c, a_); });
    EXPECT_EQ(count("model_content"), 0);
    EXPECT_EQ(count("model_link"), 0);
}

TEST_F(DataModels, ClearingRemovingAndWipingLeaveNothingForALaterModel) {
    ASSERT_EQ(import_item(document(), std::nullopt), std::nullopt);
    const std::int64_t model = *get_model_id(std::nullopt, std::string("model-1"));
    clear_content(model);
    // The document brought two sources, one link and one measure; clearing drops these four rows
    // and keeps the model row itself.
    EXPECT_EQ(count("model_content") + count("model_link") + count("measures"), 0);
    EXPECT_EQ(count("models"), 1);
    clear_content(model);  // nothing left to clear

    // This import reuses measure key m1 and the name "Total", so it succeeds only because clearing
    // really deleted the earlier measure.
    ASSERT_EQ(import_item(document("model-2"), std::nullopt), std::nullopt);
    const std::int64_t second = *get_model_id(std::nullopt, std::string("model-2"));
    remove(second);
    // The remaining row is model-1, which was emptied but not removed.
    EXPECT_EQ(count("models"), 1);
    EXPECT_EQ(count("model_content") + count("model_link") + count("measures"), 0);
    // Removing a model leaves the saved queries it used in place.
    EXPECT_EQ(count("queries"), 2);

    ASSERT_EQ(import_item(document("model-3"), std::nullopt), std::nullopt);
    state_db()->connection([](sqlite::SqliteConnection& c) { wipe(c); });
    EXPECT_EQ(count("models") + count("model_content") + count("model_link"), 0);
    // The next model is model 1 again, and it has no measures of the wiped ones.
    EXPECT_EQ(store::add_model("New", "new", true), 1);
    EXPECT_TRUE(measure_store::list_for_model(1).empty());
}

TEST_F(DataModels, CreatingTheTablesAgainKeepsEveryRow) {
    ASSERT_EQ(import_item(document(), std::nullopt), std::nullopt);
    const Json before = snapshot();
    // Only one table is dropped, so init_tables has to create the missing one while leaving the
    // filled ones alone.
    state_db()->exec("DROP TABLE model_link");
    store::init_tables();
    // Puts back by hand the link the import had made: model 1, a.x to b.y, with query ids 1 and 2.
    // The link id is left out and has to come out as before for the snapshots to match.
    state_db()->exec(
        "INSERT INTO model_link (model_id, left_query_id, left_field, right_query_id, right_field) "
        "SELECT 1, 1, 'x', 2, 'y'");
    store::init_tables();
    EXPECT_EQ(snapshot(), before);
}

// ---- export ----

TEST_F(DataModels, TheExportCarriesTheModelAsStored) {
    EXPECT_EQ(get_export("nope"), std::nullopt);
    ASSERT_EQ(import_item(document(), std::nullopt), std::nullopt);
    const std::optional<DataModelExport> exported = get_export("model-1");
    ASSERT_TRUE(exported);
    // A full round trip: what was imported comes out with the same content, links, measures and
    // flags.
    EXPECT_EQ(util::to_json(*exported), util::to_json(document()));
    // The document gives only the expression; the sources are worked out from SUM(a.x) during the
    // import.
    EXPECT_EQ(measure_store::get_item({.key = "m1"})->sources, R"({"a": ["x"]})");

    // Sources and links whose query is gone name nothing another installation could find.
    state_db()->exec("DELETE FROM queries WHERE query_id = :id", {{"id", b_}});
    const std::optional<DataModelExport> without_b = get_export("model-1");
    ASSERT_EQ(without_b->content.size(), 1U);
    EXPECT_EQ(without_b->content[0].query_key, a_key_);
    // The only link joins a to b, so losing b drops it even though a still exists.
    EXPECT_TRUE(without_b->links.empty());

    // A model without measures exports an empty list.
    DataModelExport bare = document("model-2");
    // Clearing the measures also avoids a clash, since model-1 already holds m1 and "Total".
    bare.measures.reset();
    ASSERT_EQ(import_item(bare, std::nullopt), std::nullopt);
    // Absent measures go in, but an empty list comes out: the export does not return an unset
    // value.
    EXPECT_EQ(get_export("model-2")->measures, std::vector<MeasureExport>{});
}

// ---- import ----

TEST_F(DataModels, ANewModelIsStoredWholeWithUnknownQueriesAsNone) {
    DataModelExport model = document();
    model.content.push_back({.query_key = "unknown", .is_olap_visible = true});
    // The decision matters only when a model with this key is stored already, so even "ignore"
    // lets a new one in.
    ASSERT_EQ(import_item(model, ConflictDecision::ignore), std::nullopt);
    const auto rows = state_db()->execute("SELECT * FROM model_content");
    ASSERT_EQ(rows.size(), 3U);
    // The unknown key keeps its place as a third row with a null query, rather than being skipped
    // or failing the import.
    EXPECT_TRUE(rows[2].at("query_id").is_null());
    EXPECT_EQ(rows[1].at("is_olap_visible"), 0);
    // A name a stored model has does not matter under another key.
    DataModelExport same_name = document("model-2");
    // Without this, the measures would clash with those of model-1 and hide what the test is
    // about.
    same_name.measures.reset();
    ASSERT_EQ(import_item(same_name, std::nullopt), std::nullopt);
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM models WHERE name = 'Sales'"), 2);
}

// Equality looks at name, content and links. A document that differs only in its measures or in
// the model's own visibility counts as equal, so even "replace" returns early and the new measure
// m9 is not stored.
TEST_F(DataModels, AnEqualModelWritesNothingWhateverItsMeasuresOrOwnVisibility) {
    ASSERT_EQ(import_item(document(), std::nullopt), std::nullopt);
    const Json before = snapshot();
    DataModelExport model = document();
    model.is_olap_visible = false;
    model.measures = std::vector<MeasureExport>{measure("m9", "Other", "COUNT(b.y)")};
    for (const auto decision :
         {std::optional<ConflictDecision>(), std::optional(ConflictDecision::replace)}) {
        EXPECT_EQ(import_item(model, decision), std::nullopt);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(DataModels, DifferencesAnswerTheirConflict) {
    ASSERT_EQ(import_item(document(), std::nullopt), std::nullopt);
    // Each case below is compared with this one snapshot, so no case may write anything.
    const Json before = snapshot();
    DataModelExport renamed = document();
    renamed.name = "Renamed";
    DataModelExport reordered = document();
    // The same two entries in another order count as a difference, because the order of the
    // content is part of the model.
    std::swap(reordered.content[0], reordered.content[1]);
    DataModelExport hidden = document();
    hidden.content[0].is_olap_visible = false;
    DataModelExport relinked = document();
    relinked.links[0].right_field = "z";
    struct Case {
        const char* label;
        DataModelExport item;
        std::optional<ConflictDecision> decision;
        ConflictDecision answered;
    };
    // With no decision, with "undecided", or with a conflict value sent back as the decision, the
    // import still answers with the conflict. A changed name gives name_conflict; changed content
    // or links give content_conflict.
    const std::vector<Case> cases = {
        {"name", renamed, std::nullopt, ConflictDecision::name_conflict},
        {"order", reordered, std::nullopt, ConflictDecision::content_conflict},
        {"visibility", hidden, std::nullopt, ConflictDecision::content_conflict},
        {"links", relinked, ConflictDecision::undecided, ConflictDecision::content_conflict},
        {"sent_back", renamed, ConflictDecision::name_conflict, ConflictDecision::name_conflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<ImportConflict> conflict = import_item(c.item, c.decision);
        ASSERT_TRUE(conflict);
        EXPECT_EQ(*conflict, (ImportConflict{.key = "model-1",
                                             .location = ConflictLocation::model,
                                             .decision = c.answered,
                                             .warning = std::nullopt}));
        EXPECT_EQ(snapshot(), before);
    }
    // "Ignore" settles the conflict by keeping the stored model, so nothing is returned and
    // nothing is written.
    EXPECT_EQ(import_item(renamed, ConflictDecision::ignore), std::nullopt);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DataModels, ReplaceRewritesTheModelAndMergeOnlyAdds) {
    DataModelExport stored = document();
    // Stored as hidden while the incoming document says visible, so the test can tell which flag
    // survives a replace.
    stored.is_olap_visible = false;
    ASSERT_EQ(import_item(stored, std::nullopt), std::nullopt);

    DataModelExport incoming = document();
    incoming.name = "Incoming";
    // The same entry twice: an import keeps such repeats as separate rows, unlike put_source,
    // which holds one row per query.
    incoming.content = {{.query_key = b_key_, .is_olap_visible = true},
                        {.query_key = b_key_, .is_olap_visible = true}};
    incoming.links = {
        {.left_source = b_key_, .right_source = a_key_, .left_field = "y", .right_field = "x"}};
    // The stored measure m1 of this model goes first, so its key and name may come back.
    incoming.measures = std::vector<MeasureExport>{measure("m1", "Total", "SUM(b.y)"),
                                                   measure("m2", "Count", "COUNT(a.x)")};

    ASSERT_EQ(import_item(incoming, ConflictDecision::replace), std::nullopt);
    DataModelExport replaced = *get_export("model-1");
    EXPECT_EQ(replaced.name, "Incoming");
    // Replace takes the name, content, links and measures from the document but keeps the stored
    // model's own visibility.
    EXPECT_FALSE(replaced.is_olap_visible);
    EXPECT_EQ(replaced.content, incoming.content);
    EXPECT_EQ(replaced.links, incoming.links);
    EXPECT_EQ(replaced.measures, incoming.measures);
    // The sources follow the new expression: SUM(b.y) gives b and y, where the old SUM(a.x) gave a
    // and x.
    EXPECT_EQ(measure_store::get_item({.key = "m1"})->sources, R"({"b": ["y"]})");

    // Merge: the stored name stays; only what equals no stored entry is added, once.
    DataModelExport more = document();
    more.name = "Ignored";
    // The visible entry for a now stands in the document twice, to show that a merge adds it once.
    more.content.push_back(more.content[0]);
    more.measures = std::vector<MeasureExport>{measure("m2", "Count", "COUNT(a.x)"),
                                               measure("m3", "Max", "MAX(a.x)"),
                                               measure("m3", "Max", "MAX(a.x)")};
    ASSERT_EQ(import_item(more, ConflictDecision::merge), std::nullopt);
    const DataModelExport merged = *get_export("model-1");
    EXPECT_EQ(merged.name, "Incoming");
    // Entries are compared with their flag. The stored list holds b visible twice; b hidden
    // differs from it and is added, as is a visible, which makes four entries with the stored ones
    // first.
    EXPECT_EQ(merged.content,
              (std::vector<DataModelContent>{incoming.content[0], incoming.content[1],
                                             document().content[0], document().content[1]}));
    // Direction counts in a link: b.y to a.x and a.x to b.y are two different links.
    EXPECT_EQ(merged.links, (std::vector<DataModelLink>{incoming.links[0], document().links[0]}));
    // m2 equals a stored measure and is skipped, and the doubled m3 is added once. With m1, which
    // the document does not mention and the merge keeps, that makes three.
    ASSERT_EQ(merged.measures->size(), 3U);
    EXPECT_EQ(merged.measures->back().measure_key, "m3");
}

TEST_F(DataModels, AFailingMeasureLeavesNoTraceOfItsModel) {
    const Json before = snapshot();
    DataModelExport broken = document();
    // The broken measure comes second, after a valid one, so the failure comes when there is
    // already something to undo.
    broken.measures->push_back(measure("m2", "Broken", "SUM("));
    try {
        (void)import_item(broken, std::nullopt);
        ADD_FAILURE() << "an unparsable measure was taken";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
    }
    // The model row, its content, its links and the valid measure m1 must all be gone again.
    EXPECT_EQ(snapshot(), before);

    // A measure whose name another model's measure holds, or a key repeated in the list.
    DataModelExport other = document("model-2");
    other.measures = std::vector<MeasureExport>{measure("m7", "Taken")};
    ASSERT_EQ(import_item(other, std::nullopt), std::nullopt);
    const Json with_other = snapshot();
    DataModelExport clashing = document();
    // The key m8 is free and only the name is taken, by a measure of model-2.
    clashing.measures->push_back(measure("m8", "Taken"));
    DataModelExport repeated = document();
    // Here the name is free, but m1 is already in the same list, so the clash arises within one
    // import.
    repeated.measures->push_back(measure("m1", "Again"));
    for (const DataModelExport& item : {clashing, repeated}) {
        try {
            (void)import_item(item, std::nullopt);
            ADD_FAILURE() << "a taken measure was written";
        } catch (const util::KnownError& error) {
            EXPECT_THAT(error.message(), testing::EndsWith(" already exists"));
            EXPECT_EQ(error.status_code(), 400);
        }
        EXPECT_EQ(snapshot(), with_other);
    }
    // The same refusal for a merge that meets a stored key with another expression.
    ASSERT_EQ(import_item(document(), std::nullopt), std::nullopt);
    const Json stored = snapshot();
    DataModelExport changed = document();
    // Name and content must differ from the stored model. Otherwise the import would take the two
    // as equal and return before it looked at the measures.
    changed.name = "Changed";
    changed.content.pop_back();
    // Same key and name as the stored m1, but COUNT instead of SUM, so it does not equal the
    // stored entry and cannot be added beside it.
    changed.measures = std::vector<MeasureExport>{measure("m1", "Total", "COUNT(a.x)")};
    EXPECT_THROW((void)import_item(changed, ConflictDecision::merge), util::KnownError);
    EXPECT_EQ(snapshot(), stored);
}

}  // namespace
}  // namespace vexa::catalogue::data_model
