// The local backend's metadata over a real state database: which queries become tables, which
// recorded fields members, how links and measures load, how fields are learnt from a run, and
// when a load runs again; then the join planning over the loaded links.
#include "olap/vaz_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../http/test_client.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "core/data_model.hpp"
#include "http/server.hpp"
#include "models/measure_store.hpp"
#include "support/catalogue_env.hpp"
#include "support/sqlite_engine.hpp"
#include "vaz_items.hpp"
#include "xml/document.hpp"
#include "xmla/discover_handler.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/execute_handler.hpp"
#include "xmla/main.hpp"

namespace vexa::olap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using xmla::BackendClass;
using xmla::ExecuteHandler;
using xmla::get_backend_class;
using xmla::init_discover;
using xmla::member_property_type;
using xmla::PivotItem;
using xmla::router;
using xmla::vaz_backend_cache;
using xmla::XMLAError;
using Json = nlohmann::ordered_json;

// A test engine that runs on SQLite files but writes its texts as MySQL does (a backslash
// escapes), to show that variables are substituted in the dialect of the query's connection.
core::EngineClass backslash_engine_class() {
    core::EngineClass engine = test::sqlite_test_engine_class().derive("EngineConnectionSlashTest");
    engine.name = "sqlite_slash_test";
    engine.dialect = "mysql";
    return engine;
}

// Gives each test a state database with one SQLite connection and one empty model. Tests fill the
// model first and construct the backend afterwards, because the constructor already performs a
// load.
class VazMetadata : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // The type name has to be known to the registry before a test adds a connection of type
        // "sqlite_slash_test".
        core::engine_registry().register_engine(backslash_engine_class());
        // The table really exists in the file, so a query without recorded fields can be run
        // against it and its column names learnt.
        source_ = add_connection(
            "sqlite_test",
            sqlite_file("source.db", {"CREATE TABLE sales (channel TEXT, region TEXT, amount REAL)",
                                      "INSERT INTO sales VALUES ('web', 'North', 10)"}));
        model_ = core::data_model::add_model("Sales model", "model-1", true);
    }

    //! A saved query that is a source of the model with `visible`, with `fields` recorded
    //! (column name, type) unless none are given.
    std::int64_t source(const std::string& name, const std::string& text, bool visible,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        std::optional<std::int64_t> connection = std::nullopt) const {
        // Without an explicit connection the query runs on source_. The id returned here ties
        // together the model entry, the recorded fields and any links a test adds.
        const std::int64_t id = add_query(name, text, connection.value_or(source_));
        core::data_model::put_source(model_, id, visible);
        for (const auto& [column, type] : fields) {
            // With an empty list no row is written, and a visible query then has its fields learnt
            // by running it during the load.
            state_db()->add_record(
                "fields", {{"query_id", id}, {"column_name", column}, {"data_type", type}});
        }
        return id;
    }
    void measure(const std::string& name, const std::string& expression,
                 const std::string& sources) const {
        // `sources` is JSON text, an object from query name to a list of column names. It is
        // handed on as given, so a test can also store text that does not parse.
        test_items::add_measure(model_, name, expression, sources);
    }
    // Calls get_members(), which may itself trigger a load while the backend has no members; keep
    // that in mind when counting loads around it.
    static std::vector<std::string> member_names(XMLABackend& backend) {
        std::vector<std::string> names;
        for (const PivotItem& item : backend.get_members()) {
            EXPECT_FALSE(item.is_measure);
            EXPECT_EQ(item.level, std::string());
            names.push_back(item.table_name + "." + item.name);
        }
        return names;
    }
    // Counts rows in the state database rather than asking the backend, so it shows what a load
    // has stored permanently.
    static std::int64_t fields_of(std::int64_t query_id) {
        return state_db()
            ->get_single_value("SELECT count(*) FROM fields WHERE query_id = :id",
                               {{"id", query_id}})
            .get<std::int64_t>();
    }
    //! How many of the log lines since the last call are "DEBUG Start metadata update".
    int loads() {
        // Reading the lines also consumes them, so every call starts a new count; a call whose
        // result is discarded just resets it.
        const std::vector<std::string> lines = new_log_lines();
        return static_cast<int>(
            std::count(lines.begin(), lines.end(), "DEBUG Start metadata update"));
    }

    // Id of the connection that queries use by default, not of a query, despite the similarly
    // named helper source().
    std::int64_t source_ = 0;
    // Numeric id used for sources, links and measures; the backend is built from the key "model-1"
    // instead and has to resolve it to this id.
    std::int64_t model_ = 0;
};

TEST_F(VazMetadata, LoadsTablesMembersLinksAndMeasuresOfTheModel) {
    add_var("region", true, "No'rth\\");
    const std::int64_t sales = source("Sales", "SELECT * FROM sales WHERE region = @region", true,
                                      {{"channel", "VARCHAR"},
                                       {"amount", "DOUBLE"},
                                       {"x_duplicate", "VARCHAR"},
                                       {"duplicate_x", "VARCHAR"},
                                       {"X_DUPLICATE", "VARCHAR"},
                                       {"blob", "BINARY"},
                                       {"image", "Binary"},
                                       {"bytes", "binary_x"}});
    // Same database file as Sales, but reached through the engine with the MySQL dialect, so one
    // variable has to be written in two ways within one model.
    const std::int64_t customers =
        source("Customers", "SELECT 1 AS id, @region AS name", true,
               {{"id", "BIGINT"}, {"name", "VARCHAR"}},
               add_connection("sqlite_slash_test", work() / "source.db"));
    // Has a recorded field but is invisible: it must stay out of tables, members and queries while
    // still taking part in the link graph.
    const std::int64_t hidden = source("Hidden", "SELECT 1 AS h", false, {{"h", "BIGINT"}});
    // Two links between one pair, the second written the other way round, and a link to the
    // invisible query.
    (void)core::data_model::add_link(model_, sales, "customer_id", customers, "id");
    (void)core::data_model::add_link(model_, customers, "id", sales, "cust");
    (void)core::data_model::add_link(model_, sales, "channel", hidden, "h");
    measure("Total", "SUM(amount)", R"({"Sales": ["amount"], "Customers": ["id", "name"]})");
    // The name carries an apostrophe and the column list is empty; both must survive the load
    // unchanged.
    measure("Bob's", "COUNT(*)", R"({"Sales": []})");

    VAZBackend backend("model-1");
    EXPECT_EQ(backend.model_id(), model_);
    // Tables come in the order in which the sources were added, not alphabetically.
    EXPECT_THAT(backend.get_tables(), ElementsAre("Sales", "Customers"));
    // "duplicate" after another character hides a field in any letter case; at the very start
    // it does not. The binary type in any letter case hides it; a type that merely holds the
    // word does not.
    EXPECT_THAT(member_names(backend),
                ElementsAre("Sales.channel", "Sales.amount", "Sales.duplicate_x", "Sales.bytes",
                            "Customers.id", "Customers.name"));
    // Each value is one literal of the dialect the query runs in.
    EXPECT_EQ(backend.queries().at("Sales"), "SELECT * FROM sales WHERE region = 'No''rth\\'");
    EXPECT_EQ(backend.queries().at("Customers"), "SELECT 1 AS id, 'No''rth\\\\' AS name");
    EXPECT_EQ(backend.db_connections().at("Sales"), source_);
    EXPECT_FALSE(backend.queries().contains("Hidden"));

    // One edge per pair, in the place of its first link, with the condition of its last.
    const LinkGraph& links = backend.links();
    ASSERT_EQ(links.edges().size(), 2u);
    // End `a` stays Sales, as in the first link, although the condition checked next was written
    // starting from Customers.
    EXPECT_EQ(links.name(links.edges()[0].a), "Sales");
    EXPECT_EQ(links.edges()[0].sql, "Customers.id=Sales.cust");
    EXPECT_EQ(links.edges()[1].sql, "Sales.channel=Hidden.h");
    EXPECT_TRUE(links.node("Hidden"));
    // Columns are collected from every link, including the one whose condition was replaced:
    // customer_id comes from the first link, cust from the second, channel from the link to
    // Hidden.
    EXPECT_EQ(backend.link_fields().at("Sales"),
              (std::set<std::string>{"channel", "cust", "customer_id"}));
    // Both links use Customers.id, and the set keeps it once.
    EXPECT_EQ(backend.link_fields().at("Customers"), (std::set<std::string>{"id"}));
    EXPECT_EQ(backend.link_fields().at("Hidden"), (std::set<std::string>{"h"}));

    const auto& measures = backend.get_measures();
    ASSERT_EQ(measures.size(), 2u);
    const MeasureItem& total = measures.at("Total");
    EXPECT_EQ(total.name, "Total");
    EXPECT_EQ(total.mdx_name, "Total");
    EXPECT_EQ(total.expression, "SUM(amount)");
    EXPECT_TRUE(total.is_measure);
    ASSERT_EQ(total.sources.size(), 2u);
    EXPECT_THAT(total.sources.at("Customers"), ElementsAre("id", "name"));
    // An empty column list still leaves an entry for the query, so at() finds "Sales" instead of
    // throwing.
    EXPECT_THAT(measures.at("Bob's").sources.at("Sales"), IsEmpty());
}

TEST_F(VazMetadata, LearnsMissingFieldsOnceAndRunsAFailedQueryAgainAtTheNextLoad) {
    // The four sources are the four outcomes of learning: a query that works, one that fails while
    // running, one with no connection to run on, and one that is not visible.
    const std::int64_t learnt = source("Learnt", "SELECT channel, amount FROM sales", true, {});
    const std::int64_t failing = source("Failing", "SELECT nothing FROM missing", true, {});
    // Its connection is gone: the run cannot start at all.
    const std::int64_t orphan = source("Orphan", "SELECT 1 AS o", true, {}, 987654);
    const std::int64_t invisible = source("Invisible", "SELECT 1 AS i", false, {});

    VAZBackend backend("model-1");
    // This load belongs to the constructor; nothing has been asked of the backend yet.
    EXPECT_EQ(loads(), 1);
    EXPECT_THAT(member_names(backend), ElementsAre("Learnt.channel", "Learnt.amount"));
    EXPECT_EQ(fields_of(learnt), 2);
    // A failed run records nothing, and this absence of rows is what lets the next load try the
    // query again.
    EXPECT_EQ(fields_of(failing), 0);
    EXPECT_EQ(fields_of(orphan), 0);
    EXPECT_EQ(fields_of(invisible), 0);  // only visible queries are learnt
    // Failing to learn fields does not remove a table. Failing and Orphan are listed although they
    // contribute no members.
    EXPECT_THAT(backend.get_tables(), ElementsAre("Learnt", "Failing", "Orphan"));

    // Members are there: the accessors read nothing.
    (void)backend.get_members();
    (void)backend.get_tables();
    EXPECT_EQ(loads(), 0);

    // The failing query is run again by the next load, and learnt once it works.
    state_db()->exec("UPDATE queries SET query = 'SELECT region FROM sales' WHERE query_id = :id",
                     {{"id", failing}});
    // Members are already present here, so an accessor would not load; this call loads
    // nevertheless.
    backend.update_meta(true);
    EXPECT_EQ(loads(), 1);
    // The newly learnt field takes its place by the order of the sources, after those of Learnt.
    EXPECT_THAT(member_names(backend),
                ElementsAre("Learnt.channel", "Learnt.amount", "Failing.region"));
    // Still two rows: the second load did not record the known fields of Learnt a second time.
    EXPECT_EQ(fields_of(learnt), 2);
}

TEST_F(VazMetadata, AModelWithoutVisibleQueriesLoadsAgainOnEveryAccess) {
    const std::int64_t hidden = source("Hidden", "SELECT 1 AS h", false, {{"h", "BIGINT"}});
    const std::int64_t other = source("Other", "SELECT 1 AS o", false, {{"o", "BIGINT"}});
    (void)core::data_model::add_link(model_, hidden, "h", other, "o");
    measure("Total", "COUNT(*)", R"({"Hidden": ["h"]})");

    VAZBackend backend("model-1");
    EXPECT_EQ(loads(), 1);
    // Kept as a reference on purpose: later loads must refill this same list, and the checks
    // further down read the new contents through it.
    const std::vector<PivotItem>& members = backend.get_members();
    EXPECT_THAT(members, IsEmpty());
    EXPECT_THAT(backend.get_tables(), IsEmpty());
    // Measures and links load all the same.
    EXPECT_EQ(backend.get_measures().size(), 1u);
    EXPECT_EQ(backend.links().edges().size(), 1u);
    // Four accessors ran since the last count (members, tables, measures, links) but only three
    // loads were logged, so one of them does not trigger a load.
    EXPECT_EQ(loads(), 3);

    // Once a query is visible the next access finds it, in the same list object.
    core::data_model::set_source_visibility(model_, hidden, true);
    // This access performs the one load counted below. It finds a member, so the following
    // get_members() call has no reason to load again.
    EXPECT_EQ(&backend.get_members(), &members);
    EXPECT_EQ(members.size(), 1u);
    (void)backend.get_members();
    EXPECT_EQ(loads(), 1);
}

TEST_F(VazMetadata, TheRefreshStatementReloadsAndSubstitutesTheChangedVariable) {
    add_var("region", true, "North");
    (void)source("Sales", "SELECT * FROM sales WHERE region = @region", true,
                 {{"channel", "VARCHAR"}});
    VAZBackend backend("model-1");
    // Holds the address of the list, to be compared after the refresh.
    const std::vector<PivotItem>* members = &backend.get_members();
    EXPECT_EQ(backend.queries().at("Sales"), "SELECT * FROM sales WHERE region = 'North'");
    (void)loads();

    // Written straight to the state database, so the backend is not told about the change.
    state_db()->exec("UPDATE user_var SET val = 'South' WHERE name = 'region'");
    (void)backend.get_members();
    // Variables are substituted when a load runs, not when the query text is read. As members are
    // present, the access above did not load and the old value stays.
    EXPECT_EQ(backend.queries().at("Sales"), "SELECT * FROM sales WHERE region = 'North'");
    ExecuteHandler handler(backend, member_property_type);
    (void)handler.exec_mdx("REFRESH CUBE [Model]");
    // The count was reset after construction, so this single load is the one made by the
    // statement; the get_members() call before it added none.
    EXPECT_EQ(loads(), 1);
    EXPECT_EQ(backend.queries().at("Sales"), "SELECT * FROM sales WHERE region = 'South'");
    // A reload replaces the contents but not the list object, so pointers taken before a refresh
    // remain usable.
    EXPECT_EQ(&backend.get_members(), members);
    EXPECT_EQ(backend.get_members().size(), 1u);
}

TEST_F(VazMetadata, AnUnknownKeyIsFault400AndNothingIsCached) {
    register_vaz_backend();
    const std::optional<BackendClass> vaz = get_backend_class("vaz");
    ASSERT_TRUE(vaz);
    EXPECT_EQ(vaz->class_name, "VAZBackend");
    // The trailing quote must reach the lookup as plain data and come back unchanged in the fault
    // message.
    const std::string key = "no such model'";
    try {
        (void)vaz_backend_cache().get_or_build(key, [&] { return vaz->make(key); });
        FAIL() << "built a backend of no model";
    } catch (const XMLAError& error) {
        EXPECT_EQ(error.code(), "400");
        EXPECT_EQ(error.message(), "Модель не найдена no such model'");
    }
    // The exception leaves get_or_build() before anything is stored, so a later request with this
    // key tries to build again.
    EXPECT_EQ(vaz_backend_cache().find(key), nullptr);
    // The registered class builds the backend of a model that is there.
    EXPECT_NE(vaz->make("model-1"), nullptr);
}

TEST_F(VazMetadata, MeasureSourcesThatAreNoJsonEndTheLoad) {
    (void)source("Sales", "SELECT 1", true, {{"channel", "VARCHAR"}});
    measure("Broken", "COUNT(*)", "{not json");
    // The sources text is parsed during the load in the constructor, and the JSON library's own
    // exception gets out without being turned into an XMLAError.
    EXPECT_THROW(VAZBackend("model-1"), nlohmann::json::parse_error);
}

// ---- the route type local ----

class VazEndpoint : public VazMetadata {
  protected:
    // The backend class has to be registered before the route can build one. The cache outlives a
    // single test and each test uses the key "model-1", so a leftover entry would describe the
    // previous test's state database.
    void SetUp() override {
        VazMetadata::SetUp();
        register_vaz_backend();
        init_discover();
        vaz_backend_cache().clear();
        api_ = app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
        api_->include(router());
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, api_->handler());
    }
    void TearDown() override {
        // The server goes first, so that no request can reach the cache or the state database
        // while they are being torn down.
        server_.reset();
        vaz_backend_cache().clear();
        VazMetadata::TearDown();
    }
    //! The parsed answer of a Discover of `type` on the model `key`.
    xml::Document discover(const std::string& key, const std::string& type) const {
        test::TestClient client(server_->port());
        const auto answer = client.request(
            "POST", "/xmla/local/" + key,
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
            "<Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><RequestType>" +
                type +
                "</RequestType><Restrictions/><Properties/></Discover></soap:Body>"
                "</soap:Envelope>",
            {{"SOAPAction", "urn:schemas-microsoft-com:xml-analysis:Discover"}});
        // Holds for faults as well: a refused model is reported in the SOAP body, with HTTP status
        // 200.
        EXPECT_EQ(answer.status(), 200);
        return xml::parse_document(answer.message.body());
    }

    // Declared before server_, which uses its handler. Members are destroyed in reverse order, so
    // the server would go first even without TearDown.
    std::unique_ptr<http::Api> api_;
    std::unique_ptr<http::Server> server_;
};

TEST_F(VazEndpoint, TheLocalRouteBuildsTheBackendOfTheModelOnce) {
    (void)source("Sales", "SELECT 1", true, {{"channel", "VARCHAR"}});
    measure("Total", "SUM(amount)", R"({"Sales": ["amount"]})");
    // The first round builds the backend; the second has to be answered from the cached one.
    for (int round = 0; round < 2; ++round) {
        const xml::Document answer = discover("model-1", "MDSCHEMA_MEASURES");
        const auto root = answer.root()->child("Body")->child("DiscoverResponse")->child("return");
        ASSERT_TRUE(root);
        std::vector<std::string> names;
        for (const xml::Element& row : root->child("root")->children("row"))
            names.push_back(row.child("MEASURE_NAME")->text().value_or(""));
        EXPECT_THAT(names, ::testing::Contains("Total"));
    }
    // One load for two requests. This also relies on the recorded field of Sales: a model without
    // members would load again on access.
    EXPECT_EQ(loads(), 1);
    // The cast gives null both when the key is absent and when the cached object is of another
    // class, so one check covers both.
    EXPECT_NE(dynamic_cast<VAZBackend*>(vaz_backend_cache().find("model-1").get()), nullptr);

    const xml::Document refused = discover("nope", "MDSCHEMA_MEASURES");
    const auto fault = refused.root()->child("Body")->child("Fault");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->child("faultcode")->text(), "400");
    EXPECT_EQ(fault->child("faultstring")->text(), "Модель не найдена nope");
    EXPECT_EQ(vaz_backend_cache().find("nope"), nullptr);
}

// ---- join planning over the loaded links ----

class VazJoins : public VazMetadata {
  protected:
    void SetUp() override {
        VazMetadata::SetUp();
        // Sales, Customers and Regions form a chain. Sales and Regions have no link of their own,
        // so joining them has to bring in Customers.
        const std::int64_t sales = source("Sales", "SELECT 1", true, {{"amount", "DOUBLE"}});
        const std::int64_t customers = source("Customers", "SELECT 1", true, {{"id", "BIGINT"}});
        const std::int64_t regions = source("Regions", "SELECT 1", true, {{"name", "VARCHAR"}});
        (void)source("Lonely", "SELECT 1", true, {{"x", "BIGINT"}});
        // A part of the graph of its own.
        const std::int64_t island = source("Island", "SELECT 1", true, {{"x", "BIGINT"}});
        // Island and Shore are linked only to each other, which gives a table that has links but
        // no path to the chain.
        const std::int64_t shore = source("Shore", "SELECT 1", true, {{"x", "BIGINT"}});
        (void)core::data_model::add_link(model_, island, "x", shore, "x");
        (void)core::data_model::add_link(model_, sales, "customer_id", customers, "id");
        (void)core::data_model::add_link(model_, customers, "region_id", regions, "id");
        measure("Amount", "SUM(amount)", R"({"Sales": ["amount"]})");
        // Built last, because the constructor loads the model and would miss sources, links or
        // measures added after it.
        backend_.emplace("model-1");
    }
    static mdxparse::Item item(const std::string& table, const std::string& column) {
        mdxparse::Item item;
        item.table = table;
        item.column = column;
        item.include_children = true;
        return item;
    }
    std::optional<VAZBackend> backend_;
};

TEST_F(VazJoins, TheWorkedExampleFromEitherRoot) {
    mdxparse::Query query;
    query.rows = {item("Regions", "name")};
    query.measures = {item("Measures", "Amount")};
    // Sales is not on an axis; it comes from the sources of the measure Amount and is placed
    // before the table named by the row.
    std::vector<std::string> tables = backend_->get_used_tables(query);
    EXPECT_THAT(tables, ElementsAre("Sales", "Regions"));
    // The first table becomes the FROM root and the others follow the link path. The vector is
    // passed by reference and extended with the tables the path needed.
    EXPECT_EQ(backend_->get_structure_sql(tables),
              " FROM Sales\n"
              "FULL JOIN Customers ON Sales.customer_id=Customers.id\n"
              "FULL JOIN Regions ON Customers.region_id=Regions.id\n");
    // Customers is joined in the middle but appended at the end, so the tables that were asked for
    // keep their positions.
    EXPECT_THAT(tables, ElementsAre("Sales", "Regions", "Customers"));
    (void)new_log_lines();

    std::vector<std::string> reversed{"Regions", "Sales"};
    // Starting from Regions reverses the join order, yet each ON condition keeps the text of its
    // link and is not turned round.
    EXPECT_EQ(backend_->get_structure_sql(reversed),
              " FROM Regions\n"
              "FULL JOIN Customers ON Customers.region_id=Regions.id\n"
              "FULL JOIN Sales ON Sales.customer_id=Customers.id\n");
    EXPECT_THAT(reversed, ElementsAre("Regions", "Sales", "Customers"));
    // The path is one log message of two lines, which is why its second line has no "DEBUG"
    // prefix.
    EXPECT_THAT(new_log_lines(),
                ElementsAre("DEBUG Regions -> Customers", "Customers -> Sales",
                            "DEBUG final tables:", "DEBUG {'Regions', 'Sales', 'Customers'}"));
}

TEST_F(VazJoins, OneTableNeedsNoLinkAndUnlinkedTablesAreFault400) {
    std::vector<std::string> one{"Lonely"};
    // With a single table there is no trailing line break, unlike the joined form above.
    EXPECT_EQ(backend_->get_structure_sql(one), " FROM Lonely");
    EXPECT_THAT(one, ElementsAre("Lonely"));
    // The pairs cover an unlinked target, an unlinked start, a start whose links never reach the
    // target, and a name the model does not know.
    for (std::vector<std::string> tables : {std::vector<std::string>{"Sales", "Lonely"},
                                            std::vector<std::string>{"Lonely", "Regions"},
                                            std::vector<std::string>{"Island", "Regions"},
                                            std::vector<std::string>{"Sales", "Nowhere"}}) {
        // The call may extend its argument, so a copy is needed to show that a failed plan leaves
        // the list as it was.
        const std::vector<std::string> before = tables;
        try {
            (void)backend_->get_structure_sql(tables);
            ADD_FAILURE() << "joined " << before[0] << " and " << before[1];
        } catch (const XMLAError& error) {
            EXPECT_EQ(error.code(), "400");
            EXPECT_EQ(error.message(), "Связность модели не достаточна для выполнения запроса");
        }
        EXPECT_EQ(tables, before);
    }
    mdxparse::Query unknown;
    unknown.measures = {item("Measures", "Nope")};
    // An unknown measure ends in a KeyError, not in an XMLAError as the unlinked tables do.
    EXPECT_THROW((void)backend_->get_used_tables(unknown), util::KeyError);
}

TEST_F(VazJoins, WhatNamesNoHierarchyOfTheCubeIsAFaultNamingIt) {
    // Shape of a literal as an item: is_value is set, and the text sits in `level` while `table`
    // holds "string".
    mdxparse::Item literal;
    literal.table = "string";
    literal.level = "abc";
    literal.is_value = true;
    // Regions is a loaded table, but only its column name is recorded, so population matches no
    // hierarchy.
    mdxparse::MDFilter on_nothing;
    on_nothing.item = item("Regions", "population");
    on_nothing.values = {"1"};
    // In the case with a filter the row itself is valid, so the fault can only come from checking
    // the filter. The last case differs from the second in that the table itself is unknown.
    const struct {
        std::vector<mdxparse::Item> rows;
        std::vector<mdxparse::MDFilter> filters;
        const char* message;
    } cases[] = {
        {{literal}, {}, "A literal on an axis or in a filter is not supported"},
        {{item("Regions", "population")}, {}, "The cube has no hierarchy [Regions].[population]"},
        {{item("Regions", "name")},
         {on_nothing},
         "The cube has no hierarchy [Regions].[population]"},
        {{item("Nowhere", "name")}, {}, "The cube has no hierarchy [Nowhere].[name]"},
    };
    for (const auto& c : cases) {
        mdxparse::Query query;
        query.rows = c.rows;
        query.filters = c.filters;
        // A valid measure in every case, so the fault cannot be due to the measure lookup.
        query.measures = {item("Measures", "Amount")};
        try {
            (void)backend_->get_used_tables(query);
            ADD_FAILURE() << "no fault: " << c.message;
        } catch (const XMLAError& error) {
            // The code here is "13", while tables that cannot be joined are refused with "400".
            EXPECT_EQ(error.code(), "13");
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace vexa::olap
