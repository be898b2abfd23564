/*
 * Checks how saved queries, variables, models, measures and MDX queries travel between
 * installations as one MainExport document, against an SQLite state database. export_all() starts
 * from the chosen items and adds what they use. import_all() first resolves the connection keys,
 * then stores queries before models, and answers with conflicts that the caller can pass to the
 * next call. Single items go through import_item(), which takes a decision and returns a conflict
 * or nothing. Documents refer to things by key, the tables by row id, so much of what is tested is
 * the translation between the two.
 */
#include "models/catalogue_exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connection_store.hpp"
#include "core/crypto.hpp"
#include "core/data_model.hpp"
#include "core/md_query.hpp"
#include "core/tasks.hpp"
#include "models/data_model.hpp"
#include "models/measure_store.hpp"
#include "models/query.hpp"
#include "models/query_store.hpp"
#include "models/user_var.hpp"
#include "models/user_var_store.hpp"
#include "sqlengines/vaz.hpp"
#include "support/catalogue_env.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::models {
namespace {

using Json = nlohmann::ordered_json;

//! Every row of every state table, for "nothing was written".
Json all_tables() {
    Json tables = Json::object();
    // SQLite lists its own tables in sqlite_master, so a table added later is covered without a
    // change here. The sorting matters because an ordered_json object compares its members in
    // order.
    for (const auto& row : state_db()->execute_raw(
             "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        const std::string table = row.at(0).get<std::string>();
        // The table name is quoted as an identifier, since it cannot be bound as a parameter.
        tables[table] = state_db()->execute("SELECT * FROM \"" + table + "\"");
    }
    return tables;
}

// Gives each test a state database holding one SQLite connection, known both by its row id and by
// its key.
class Catalogue : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        connection_ = add_connection("sqlite_test", work() / "sales.db");
        // Looked up after the connection is stored, because a document can name the connection
        // only by this key.
        connection_key_ = *core::connection_store::get_key(connection_);
    }
    // Builds a query as a document would carry it, on the fixture's connection and without
    // signature fields. The fixed author and description let a test tell later whether the stored
    // row or the incoming item won.
    QueryExport query_item(const std::string& key, const std::string& name,
                           const std::string& text) const {
        QueryExport item;
        item.name = name;
        item.query = text;
        item.description = "described";
        item.query_key = key;
        item.connection_key = connection_key_;
        item.author = "anna";
        return item;
    }
    // What import_all() would work out from a document's connection list: the key in the document
    // and the row id it has here.
    ConnectionMap map() const { return {{connection_key_, connection_}}; }

    std::int64_t connection_ = 0;
    std::string connection_key_;
};

// ---- saved queries ----

TEST_F(Catalogue, QueriesFollowTheConflictTable) {
    struct Case {
        const char* label;
        std::string name;
        std::string text;
        // Empty means that the caller has not been asked yet.
        std::optional<ConflictDecision> decision;
        // The conflict expected back, or empty when the import must finish without one.
        std::optional<ConflictDecision> answered;
        std::string stored_name;
        std::string stored_text;
    };
    // Differing text outweighs a differing name, so "both" is answered as a content conflict.
    // Undecided, or a content conflict sent back unchanged, settles nothing and is asked again.
    // Ignore keeps the stored query, while replace and merge both take the incoming name and text.
    const std::vector<Case> cases = {
        {"equal", "q", "SELECT 1", ConflictDecision::replace, std::nullopt, "q", "SELECT 1"},
        {"name", "r", "SELECT 1", std::nullopt, ConflictDecision::name_conflict, "q", "SELECT 1"},
        {"content", "q", "SELECT 2", std::nullopt, ConflictDecision::content_conflict, "q",
         "SELECT 1"},
        {"both", "r", "SELECT 2", std::nullopt, ConflictDecision::content_conflict, "q",
         "SELECT 1"},
        {"ignore", "r", "SELECT 2", ConflictDecision::ignore, std::nullopt, "q", "SELECT 1"},
        {"undecided", "r", "SELECT 2", ConflictDecision::undecided,
         ConflictDecision::content_conflict, "q", "SELECT 1"},
        {"content_conflict_sent_back", "q", "SELECT 2", ConflictDecision::content_conflict,
         ConflictDecision::content_conflict, "q", "SELECT 1"},
        {"replace", "r", "SELECT 2", ConflictDecision::replace, std::nullopt, "r", "SELECT 2"},
        {"merge", "r", "SELECT 2", ConflictDecision::merge, std::nullopt, "r", "SELECT 2"},
    };
    // A connection that really exists, so that "elsewhere" below can be resolved. An unchanged
    // connection_id then shows that the stored one was kept and not that the lookup failed.
    const std::int64_t other = add_connection("sqlite_test", work() / "other.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row must start without the query "k"; otherwise the result of the row before would
        // be compared.
        state_db()->connection([](sqlite::SqliteConnection& conn) { query_store::wipe(conn); });
        // A new query is stored whatever the decision.
        ASSERT_EQ(
            query::import_item(query_item("k", "q", "SELECT 1"), ConflictDecision::ignore, map()),
            std::nullopt);
        // Besides name and text, the item differs in description, author and connection. The
        // "equal" row still gives no conflict, so these three do not count in the comparison.
        QueryExport incoming = query_item("k", c.name, c.text);
        incoming.description = "changed";
        incoming.author = "boris";
        incoming.connection_key = "elsewhere";  // the stored connection stays
        const auto conflict = query::import_item(incoming, c.decision, {{"elsewhere", other}});
        if (c.answered) {
            ASSERT_TRUE(conflict);
            EXPECT_EQ(*conflict, (ImportConflict{.key = "k",
                                                 .location = ConflictLocation::query,
                                                 .decision = *c.answered,
                                                 .warning = std::nullopt}));
        } else {
            EXPECT_EQ(conflict, std::nullopt);
        }
        const sqlite::Row row = *query_store::get_query_row({.key = "k"});
        EXPECT_EQ(row.at("name"), c.stored_name);
        EXPECT_EQ(row.at("query"), c.stored_text);
        EXPECT_EQ(row.at("description"), "described");
        EXPECT_EQ(row.at("connection_id"), connection_);
        // The author changes only together with a real write. In the "equal" row the decision is
        // replace, yet the author stays "anna", as there was nothing to replace.
        const bool written = std::string(c.label) == "replace" || std::string(c.label) == "merge";
        EXPECT_EQ(row.at("author"), written ? "boris" : "anna");
    }
    // A connection the document does not list.
    try {
        (void)query::import_item(query_item("new", "n", "SELECT 1"), std::nullopt, {});
        // Reached only if no exception came. The try block is used instead of EXPECT_THROW because
        // status and message are checked too.
        ADD_FAILURE() << "imported without its connection";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_EQ(error.detail(), "The document names the connection '" + connection_key_ +
                                      "', which it does not list");
    }
    // The connection is resolved before the query is stored, so the failed import leaves no row.
    EXPECT_FALSE(query_store::get_query_row({.key = "new"}));
}

TEST_F(Catalogue, AQueryWhoseSignatureFailsIsStoredAndAnsweredWithTheWarning) {
    // Two pairs make a chain: the organisation signs the user's public key, and the user signs the
    // queries.
    const core::KeyPair org = core::generate_pair();
    const core::KeyPair user = core::generate_pair();
    use_roles({.role_model = "user/dev",
               .org_pub_key = org.public_key,
               .user_pub_key = user.public_key,
               .user_pvt_key = user.private_key,
               .user_pub_sign = core::ec_sign(user.public_key, org.private_key),
               .role = "user",
               .author = "anna on host"});
    Json record = {{"query", "SELECT 1"}};
    // Adds the author and signature fields to the record in place, using the role set just above,
    // so use_roles() has to come first.
    query::sign_record(record);
    QueryExport good = query_item("good", "good", "SELECT 1");
    good.author = record.at("author").get<std::string>();
    good.author_pub = record.at("author_pub").get<std::string>();
    good.author_sign = record.at("author_sign").get<std::string>();
    good.query_sign = record.at("query_sign").get<std::string>();
    // Copies the valid signature along with everything else. Changing the text afterwards is what
    // makes it fail, as it was made for "SELECT 1".
    QueryExport forged = good;
    forged.query_key = "forged";
    forged.name = "forged";
    forged.query = "DROP TABLE sales";
    QueryExport blank = forged;
    blank.query_key = "blank";
    blank.name = "blank";
    blank.query_sign = "";  // no signature: no check

    MainExport document;
    document.queries = std::vector<QueryExport>{good, forged, blank};
    // The model is here to show how far an import gets: it is stored only once the queries raise
    // nothing.
    DataModelExport model;
    model.name = "M";
    model.model_key = "m";
    document.models = std::vector<DataModelExport>{model};
    document.connections =
        std::vector<ConnectionID>{{.connection_key = connection_key_, .name = "sales"}};

    const auto first = catalogue_exchange::import_all(document, std::nullopt);
    ASSERT_EQ(first.size(), 1U);
    // A warning is not a refusal. The query is stored all the same, and the answer carries the
    // reason with the decision still undecided.
    EXPECT_EQ(first[0], (ImportConflict{.key = "forged",
                                        .location = ConflictLocation::query,
                                        .decision = ConflictDecision::undecided,
                                        .warning = ConflictWarning::wrong_signature}));
    EXPECT_TRUE(query_store::get_query({.key = "forged"}));
    EXPECT_TRUE(query_store::get_query({.key = "blank"}));
    // The import stopped before the models; the next call finds the queries equal and goes on.
    EXPECT_EQ(data_model::get_model_id(std::nullopt, std::string("m")), std::nullopt);
    EXPECT_TRUE(catalogue_exchange::import_all(document, first).empty());
    EXPECT_TRUE(data_model::get_model_id(std::nullopt, std::string("m")));
}

// ---- variables ----

TEST_F(Catalogue, VariablesAreMatchedByNameAndComparedByValueAndQuery) {
    // The document names a variable's query by key, so a real query is needed for the key to lead
    // to.
    const std::int64_t source = add_query("source", "SELECT 1", connection_);
    const std::string source_key = *query_store::get_query_key(source);
    const auto var = [](std::string val, std::optional<std::string> query_key) {
        return UserVarExport{.name = "v",
                             .is_string = true,
                             .val = std::move(val),
                             .query_key = std::move(query_key)};
    };
    EXPECT_EQ(user_var::import_item(var("1", std::nullopt), std::nullopt), std::nullopt);
    // The same variable again is equal to the stored one and raises nothing.
    EXPECT_EQ(user_var::import_item(var("1", std::nullopt), std::nullopt), std::nullopt);
    const auto conflict = user_var::import_item(var("2", std::nullopt), std::nullopt);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(*conflict, (ImportConflict{.key = "v",
                                         .location = ConflictLocation::variable,
                                         .decision = ConflictDecision::content_conflict}));
    // The value is the same and only the query differs, which is enough for a conflict; undecided
    // does not settle it.
    EXPECT_TRUE(user_var::import_item(var("1", source_key), ConflictDecision::undecided));
    EXPECT_EQ(user_var::import_item(var("2", source_key), ConflictDecision::ignore), std::nullopt);
    // Neither the open conflicts nor the ignored import changed the stored value.
    EXPECT_EQ(user_var_store::get_var("v")->val, "1");

    auto replacing = var("2", source_key);
    replacing.is_string = false;  // stays as stored
    EXPECT_EQ(user_var::import_item(replacing, ConflictDecision::replace), std::nullopt);
    const auto stored = user_var_store::get_var("v");
    EXPECT_EQ(stored->val, "2");
    EXPECT_EQ(stored->query_key, source_key);
    EXPECT_TRUE(stored->is_string);
    // A query key no query has: stored without a query.
    EXPECT_EQ(user_var::import_item(UserVarExport{.name = "w", .val = "x", .query_key = "gone"},
                                    std::nullopt),
              std::nullopt);
    EXPECT_EQ(user_var_store::get_stored("w")->query_id, std::nullopt);
}

// ---- documents ----

TEST_F(Catalogue, AnExportClosesOverWhatItsItemsUse) {
    // Two texts below name @region and none names the other variable, so only the first belongs in
    // the export.
    add_var("region", true, "North");
    add_var("unused", true, "x");
    const std::int64_t a =
        add_query("a", "SELECT * FROM sales WHERE region = @region", connection_);
    const std::int64_t lone = add_query("lone", "SELECT 2", connection_);
    // No connection has the id 4242, so this query could not be imported anywhere and must not
    // reach the document.
    const std::int64_t orphan = add_query("orphan", "SELECT 3", 4242);
    const std::int64_t model = core::data_model::add_model("Sales", "model-key", true);
    // Makes the model depend on query a, so the chain to follow runs from the MDX query to the
    // model, then to the query and its connection.
    core::data_model::put_source(model, a, true);
    core::md_query::add({{"md_query_key", "mdx"},
                         {"name", "mdx"},
                         {"query", "SELECT @region"},
                         {"source_type", "model"},
                         {"source_id", model}});

    // Only the MDX query is chosen (models and queries: every one of them).
    MainExport all = catalogue_exchange::export_all({}, {}, {"mdx", "nope"});
    // The unknown key "nope" is passed over without an error.
    ASSERT_EQ(all.md_queries->size(), 1U);
    ASSERT_EQ(all.models->size(), 1U);
    std::vector<std::string> queries;
    for (const auto& item : *all.queries) queries.push_back(item.name);
    // The query whose connection is gone is left out.
    EXPECT_EQ(queries, (std::vector<std::string>{"a", "lone"}));
    ASSERT_EQ(all.connections->size(), 1U);
    EXPECT_EQ(all.connections->front().connection_key, connection_key_);
    // Both the query and the MDX text use region, but it is listed once.
    ASSERT_EQ(all.variables->size(), 1U);
    EXPECT_EQ(all.variables->front().name, "region");

    // One query chosen: its model is not brought, nor other queries.
    const MainExport one = catalogue_exchange::export_all(
        {"no-model"}, {*query_store::get_query_key(lone)}, {"no-mdx"});
    // A list holding only unknown keys chooses nothing, whereas an empty list chooses everything.
    EXPECT_TRUE(one.models->empty());
    EXPECT_TRUE(one.md_queries->empty());
    ASSERT_EQ(one.queries->size(), 1U);
    EXPECT_EQ(one.queries->front().name, "lone");
    EXPECT_TRUE(one.variables->empty());
    (void)orphan;
    // The same document each time.
    EXPECT_EQ(util::to_json(catalogue_exchange::export_all({}, {}, {"mdx", "nope"})),
              util::to_json(all));
}

TEST_F(Catalogue, AnUnknownConnectionStopsTheImportBeforeAnyWrite) {
    MainExport document;
    document.queries = std::vector<QueryExport>{query_item("k", "q", "SELECT 1")};
    // The first key is known and the second is not, so the import must check the whole list before
    // it stores the query, which uses the known one.
    document.connections = std::vector<ConnectionID>{
        {.connection_key = connection_key_, .name = "x"}, {.connection_key = "nope", .name = "y"}};
    const Json before = all_tables();
    try {
        (void)catalogue_exchange::import_all(document, std::nullopt);
        ADD_FAILURE() << "imported";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_EQ(error.detail(), "Connection nope not found");
    }
    // Comparing all tables also catches a write in a place the test does not think of.
    EXPECT_EQ(all_tables(), before);
}

TEST_F(Catalogue, AnExportImportedIntoAnotherInstallationIsComplete) {
    add_var("region", true, "North");
    const std::int64_t a = add_query("a", "SELECT * FROM t WHERE r = @region", connection_);
    const std::int64_t b = add_query("b", "SELECT 2 AS y", vaz_connection());
    // This variable takes its value from query b. Exports find variables through the names in the
    // texts, so it stays out of the document, as checked below.
    add_var("from_query", false, "", b);
    const std::int64_t model = core::data_model::add_model("Sales", "model-key", false);
    core::data_model::put_source(model, a, true);
    core::data_model::put_source(model, b, false);
    (void)core::data_model::add_link(model, a, "r", b, "y");
    // The sources are JSON kept as text, naming a query and its columns. The text must come
    // through the import unchanged.
    measure_store::add({{"measure_key", "m1"},
                        {"model_id", model},
                        {"name", "Total"},
                        {"expression", "SUM(a.r)"},
                        {"sources", R"({"a": ["r"]})"},
                        {"description", "all"}});
    // The two MDX queries cover both kinds of source: source_id is a model's row here and a
    // connection's row in the next one, and the import has to find the right local id for each.
    core::md_query::add({{"md_query_key", "mdx-m"},
                         {"name", "on model"},
                         {"format", "Tabular"},
                         {"query", "EVALUATE x"},
                         {"source_type", "model"},
                         {"source_id", model}});
    core::md_query::add({{"md_query_key", "mdx-p"},
                         {"name", "on proxy"},
                         {"query", "SELECT @region"},
                         {"source_type", "xmla_proxy"},
                         {"source_id", connection_}});
    const MainExport document = catalogue_exchange::export_all({}, {}, {});
    ASSERT_EQ(document.variables->size(), 1U);  // the query-backed variable is named by no text

    // A second installation with the same connections under the same keys.
    const Installation second = make_installation("second");
    // From here on state_db() is the database of the second installation, which starts without the
    // tables created below.
    use(second);
    state_db()->connection([](sqlite::SqliteConnection& c) {
        query_store::create_tables(c);
        user_var_store::create_tables(c);
        measure_store::create_tables(c);
        core::data_model::create_tables(c);
        core::md_query::create_tables(c);
    });
    // A wipe also removes the tasks of the queries it removes.
    core::tasks::create_tables();
    sqlengines::EngineConnectionVAZ::create_record();
    // Stored under the key of the first installation, as the import finds connections by key. The
    // row id may differ, so connection_ is not used after this point.
    store_connection(connection_key_, "sqlite_test", Json::object());

    EXPECT_TRUE(catalogue_exchange::import_all(document, std::nullopt).empty());
    const Json imported = all_tables();
    // Importing the same document again finds everything equal: no conflict, no second copy and no
    // changed row.
    EXPECT_TRUE(catalogue_exchange::import_all(document, std::nullopt).empty());
    EXPECT_EQ(all_tables(), imported);
    // Exporting from the second installation must give back the same document, which shows that no
    // item, link or reference was lost on the way.
    EXPECT_EQ(util::to_json(catalogue_exchange::export_all({}, {}, {})), util::to_json(document));
    EXPECT_EQ(measure_store::get_item({.key = "m1"})->sources, R"({"a": ["r"]})");

    catalogue_exchange::wipe_all();
    for (const char* table :
         {"models", "model_content", "model_link", "measures", "queries", "fields", "md_queries"}) {
        EXPECT_TRUE(state_db()->execute(std::string("SELECT * FROM ") + table).empty()) << table;
    }
    // Variables are not part of the wipe, so region is still there.
    EXPECT_FALSE(state_db()->execute("SELECT * FROM user_var").empty());
}

}  // namespace
}  // namespace vexa::models
