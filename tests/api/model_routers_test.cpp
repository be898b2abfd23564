// The /model, /measure and /md_query routers (with /query and /variable beside them) over a test
// catalogue: answers compared whole, every refusal, which routes drop a model's cached cube, the
// run of a saved MDX query through a forwarding engine, and what a removed item leaves behind.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/data_model.hpp"
#include "api/md_query.hpp"
#include "api/measure.hpp"
#include "api/query.hpp"
#include "api/user_var.hpp"
#include "api_caller.hpp"
#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "core/roles.hpp"
#include "support/catalogue_env.hpp"
#include "xmla/backend.hpp"
#include "xmla/main.hpp"

namespace vexa::test {
namespace {

// The request an engine was last asked to forward.
std::string g_sent_action;
// Kept at namespace scope because the engine is built through the registered factory, so a test
// holds no pointer to ask. The values outlive a request and a test; clear them before checking
// that nothing was sent.
std::string g_sent_body;

// An XMLA pass-through engine: it answers a fixed envelope, fails for the connection key
// "refusing" and answers nothing for "silent".
class ForwardingEngine : public core::Connection {
  public:
    using Connection::Connection;
    // Records the request before choosing an outcome, so even the failing and silent connections
    // leave a trace that the engine was reached. A missing action is recorded as an empty string.
    std::optional<std::string> request(const std::optional<std::string>& action,
                                       const std::string& body) override {
        g_sent_action = action.value_or("");
        g_sent_body = body;
        if (key() == "refusing") throw std::runtime_error("Connection refused");
        if (key() == "silent") return std::nullopt;
        return "<answer>as sent</answer>";
    }
};

// Combines the catalogue with an API caller, so a test can prepare rows directly and then observe
// them through the routes. Each test starts with one SQLite connection, two saved queries and an
// empty cube cache.
class ModelRoutersTest : public CatalogueTest, public ApiCaller {
  protected:
    // The base set-up runs first because the connection and queries below are written into the
    // catalogue it prepares. The engine is registered before any test stores a connection of kind
    // "forwardtest", and the cache is cleared because it is shared beyond a single fixture object.
    void SetUp() override {
        CatalogueTest::SetUp();
        // Lets the roles code find the kind of an engine through the registry. It is global state,
        // so TearDown resets it to null.
        core::roles::set_engine_kind_lookup(core::registered_engine_kind);
        core::EngineClass forwarding;
        forwarding.class_name = "EngineConnectionforwardtest";
        forwarding.name = "forwardtest";
        forwarding.kind = models::ConnectionKind::xmla;
        forwarding.factory = core::engine_factory<ForwardingEngine>();
        core::engine_registry().register_engine(forwarding);
        xmla::vaz_backend_cache().clear();
        make_api({api::data_model::router(), api::query::router(), api::md_query::router(),
                  api::user_var::router(), api::measure::router()});
        const auto db = sqlite_file("shop.db", {"CREATE TABLE orders (id INTEGER, amount REAL)",
                                                "INSERT INTO orders VALUES (1, 2.5)"});
        // The key is the engine name, a colon and the database path. Answers show this key, so it
        // is kept for whole-body comparisons, while the numeric id is what add_query takes.
        connection_id_ = add_connection("sqlite_test", db);
        connection_key_ = "sqlite_test:" + db.string();
        // The order of these two calls matters: "orders" is listed first and "customers" second
        // with id 2, and later tests rely on both positions and on that id.
        add_query("orders", "SELECT id, amount FROM orders", connection_id_);
        add_query("customers", "SELECT id FROM orders", connection_id_);
    }
    // Undoes the global state in reverse: cached backends and the lookup go before the catalogue
    // beneath them is taken down.
    void TearDown() override {
        xmla::vaz_backend_cache().clear();
        core::roles::set_engine_kind_lookup(nullptr);
        CatalogueTest::TearDown();
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function
    // returning void. After a failure the caller goes on with an empty key, so the first reported
    // failure is the one to read.
    std::string add_model(const std::string& name) {
        const Answer added = get("/model/add?name=" + name);
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("model_key", "");
    }
    // An answer with status 200 can still be a refusal without a key, as for a name containing
    // "@"; the caller then gets an empty string, not an exception.
    std::string add_measure(const Json& body) {
        const Answer added = post("/measure/add", body);
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("measure_key", "");
    }
    std::string add_md_query(const Json& body) {
        const Answer added = post("/md_query/add", body);
        EXPECT_EQ(added.status, 200) << added.text;
        return added.body.value("md_query_key", "");
    }
    // Builds the measure form that names a table, column and function instead of an expression;
    // here it is stored as SUM(orders.amount). The description is sent as an explicit null.
    static Json easy(const std::string& name, const std::string& model_key) {
        return {{"name", name},  {"table", "orders"},      {"column", "amount"},
                {"func", "SUM"}, {"model_key", model_key}, {"description", nullptr}};
    }
    // A backend in the cube cache under `key`.
    static void plant(const std::string& key) {
        (void)xmla::vaz_backend_cache().get_or_build(
            key, [&] { return std::make_shared<xmla::XMLABackend>(key); });
    }

    // The text of an answer that is not JSON (the SOAP answers of a run).
    std::string xml_post(const std::string& target) {
        // Goes through the handler directly because the body is XML. The status is expected to be
        // 200 even for a SOAP fault, so callers must look into the text to tell an answer from a
        // failure.
        http::Request request = api_request("POST", target);
        const http::Response response = handler_(request);
        EXPECT_EQ(response.status, 200) << target;
        return response.body;
    }

    std::int64_t connection_id_ = 0;
    std::string connection_key_;
};

// Builds a model through the routes and then compares what they show, including the details a
// client depends on: flags as 0 or 1, member order, and sources held as text.
TEST_F(ModelRoutersTest, ModelInfoShowsSourcesLinksAndMeasuresAsStored) {
    const std::string key = add_model("Sales");
    // A UUID in its usual 8-4-4-4-12 layout has 36 characters, and index 14 holds the version
    // digit, so '1' means a time-based one. The size is asserted first so that the index is in
    // range.
    ASSERT_EQ(key.size(), 36U);
    EXPECT_EQ(key[14], '1');
    EXPECT_EQ(get("/model/add_source?model_key=" + key + "&source_name=orders").status, 200);
    // Added again: one row, the flag replaced.
    EXPECT_EQ(
        get("/model/add_source?model_key=" + key + "&source_name=orders&is_olap_visible=false")
            .status,
        200);
    // Added without the flag, so this source shows the default visibility of 1, beside the 0 that
    // the repeated add left on "orders".
    EXPECT_EQ(get("/model/add_source?model_key=" + key + "&source_name=customers").status, 200);
    const Answer link = get("/model/add_link?model_key=" + key +
                            "&left_source_name=orders&left_field=id"
                            "&right_source_name=customers&right_field=id");
    ASSERT_EQ(link.status, 200) << link.text;
    const std::string measure = add_measure(easy("Total", key));
    const Answer info = get("/model/info?model_key=" + key);
    ASSERT_EQ(info.status, 200) << info.text;
    const std::string& connection_key = connection_key_;
    // The query key is generated, so it is read from the query list; every other member is written
    // out. The flag is 0 because the second add passed false.
    const Json source_orders = {{"query_key", get("/query/list").body[0]["query_key"]},
                                {"name", "orders"},
                                {"query", "SELECT id, amount FROM orders"},
                                {"connection_key", connection_key},
                                {"connection_name", connection_key},
                                {"is_olap_visible", 0}};
    EXPECT_EQ(info.body["name"], "Sales");
    EXPECT_EQ(info.body["is_olap_visible"], 1);
    ASSERT_EQ(info.body["sources"].size(), 2U) << info.text;
    EXPECT_EQ(info.body["sources"][0], source_orders);
    EXPECT_EQ(info.body["sources"][1]["is_olap_visible"], 1);
    // The link id is spliced in as dumped JSON, which keeps its type: a numeric id stays a number
    // in the comparison instead of turning into a string.
    EXPECT_EQ(info.body["links"], Json::parse(R"([{"link_id": )" + link.body["link_id"].dump() +
                                              R"(, "left_table": "orders", "left_field": "id",
        "right_table": "customers", "right_field": "id"}])"));
    ASSERT_EQ(info.body["measures"].size(), 1U);
    const Json& stored = info.body["measures"][0];
    // Collecting the names in iteration order makes this check the order of the members as well as
    // their presence.
    std::vector<std::string> members;
    for (const auto& [name, value] : stored.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"measure_id", "measure_key", "model_id", "name",
                                                 "expression", "sources", "description"}));
    EXPECT_EQ(stored["measure_key"], measure);
    EXPECT_EQ(stored["expression"], "SUM(orders.amount)");
    // The sources are one string holding JSON text, not a nested object, so the comparison covers
    // its exact spacing too.
    EXPECT_EQ(stored["sources"], R"({"orders": ["amount"]})");
    EXPECT_EQ(get("/measure/list?model_key=" + key).body, info.body["measures"]);
    EXPECT_EQ(get("/model/list").body, Json::parse(R"([{"name": "Sales", "model_key": ")" + key +
                                                   R"(", "is_olap_visible": 1}])"));

    // Removing a source takes the links that touch it.
    EXPECT_EQ(get("/model/del_source?model_key=" + key + "&source_name=customers").status, 200);
    // "orders" is still a source at this point; losing one end is enough for the link to go.
    EXPECT_EQ(get("/model/info?model_key=" + key).body["links"], Json::array());
}

// Edits one measure several times and reads it back after each edit. A member left out or sent as
// null keeps its stored value.
TEST_F(ModelRoutersTest, MeasureEditsFollowTheMembersTheyName) {
    const std::string model = add_model("M");
    const std::string key = add_measure(easy("Total", model));
    struct Case {
        Json body;
        const char* expression;
        const char* description;
    };
    // The cases build on each other, so their order matters. The expression goes from
    // SUM(orders.amount) to MAX(o.x) + 1 and then to COUNT(orders.id), where the null expression
    // and the empty object both leave it. The description set by the first case stays "d1"
    // throughout.
    const std::vector<Case> cases = {
        {{{"description", "d1"}}, "SUM(orders.amount)", "d1"},
        {{{"expression", "MAX(o.x) + 1"}}, "MAX(o.x) + 1", "d1"},
        // Naming a member of the easy form makes the edit easy; its expression is ignored.
        {{{"expression", "1"}, {"table", "orders"}, {"column", "id"}, {"func", "COUNT"}},
         "COUNT(orders.id)",
         "d1"},
        {{{"expression", nullptr}}, "COUNT(orders.id)", "d1"},
        {Json::object(), "COUNT(orders.id)", "d1"},
    };
    for (const Case& c : cases) {
        const Answer edited = post("/measure/edit?measure_key=" + key, c.body);
        EXPECT_EQ(edited.status, 200) << c.body.dump() << ": " << edited.text;
        // Reads the stored row through the list route, so the check does not depend on what the
        // edit itself answers. The model has a single measure, hence index 0.
        const Json row = get("/measure/list?model_key=" + model).body[0];
        EXPECT_EQ(row["expression"], c.expression) << c.body.dump();
        EXPECT_EQ(row["description"], c.description) << c.body.dump();
    }
}

// Real items are created first, so that each request below can be wrong in one chosen respect
// while the other keys it names resolve.
TEST_F(ModelRoutersTest, RefusalsAnswerTheirStatusAndText) {
    const std::string model = add_model("Sales");
    const std::string measure = add_measure(easy("Total", model));
    const std::string md = add_md_query({{"source_type", "model"},
                                         {"source_key", model},
                                         {"name", "q"},
                                         {"description", nullptr},
                                         {"query", "SELECT FROM [Model]"}});
    // The same name in the same model as the stored measure. The refusal comes with status 200 and
    // an error body that carries the key of the existing measure.
    const std::string dup_measure = easy("Total", model).dump();
    Json at_name = easy("a@b", model);
    // The name is taken in another model, but the unknown model key decides the answer: 404, not
    // the duplicate message.
    Json both = easy("Total", "nope");
    // The unclosed parentheses make the expression unparsable, which answers 400; a body of the
    // wrong shape answers 422 instead.
    Json hard_bad = {
        {"name", "H"}, {"expression", "SUM(("}, {"model_key", model}, {"description", nullptr}};
    // Wrong in two ways, name and source key. The expected answer speaks of the name, which fixes
    // the order of the checks: the name is tested before the source is looked up.
    Json md_at = {{"source_type", "xmla_proxy"},
                  {"source_key", "nope"},
                  {"name", "a@b"},
                  {"description", nullptr},
                  {"query", "x"}};
    Json md_model = {{"source_type", "model"},
                     {"source_key", "nope"},
                     {"name", "q"},
                     {"description", nullptr},
                     {"query", "x"}};
    // The same unknown key as above, now looked up among connections instead of models because the
    // source type differs.
    Json md_conn = md_model;
    md_conn["source_type"] = "xmla_proxy";
    // A null description is accepted, but the member itself must be present: leaving it out
    // answers 422.
    Json md_no_description = md_model;
    md_no_description.erase("description");
    Json md_bad_type = md_model;
    md_bad_type["source_type"] = "olap";
    // Function names are matched by case: "SUM" is accepted in the easy form, while "sum" fails
    // validation.
    Json lower_func = easy("L", model);
    lower_func["func"] = "sum";
    const std::string mk = "?model_key=" + model;
    // Three groups of answers are easy to mix up. Unknown keys mostly give 404, but a missing
    // source or link end gives 400. Removing an unknown link or refreshing an unknown model
    // answers ok. A measure edit that names only some of table, column and func is refused with
    // 422, since the easy form needs all three. The saved MDX query is deleted in the last row,
    // after the rows that need the catalogue intact.
    const std::vector<StatusCase> cases = {
        {"GET", "/model/add?name=Sales", "", 400, {{"detail", "Model already exists"}}},
        {"GET", "/model/info?model_key=nope", "", 404, {{"detail", "DataModel not found"}}},
        {"POST", "/model/edit?model_key=nope", "", 404, {{"detail", "DataModel not found"}}},
        {"GET", "/model/del?model_key=nope", "", 404, {{"detail", "DataModel not found"}}},
        {"GET",
         "/model/get_structure?model_key=nope",
         "",
         404,
         {{"detail", "DataModel not found"}}},
        {"GET",
         "/model/add_source?model_key=nope&source_name=orders",
         "",
         404,
         {{"detail", "DataModel not found"}}},
        {"GET",
         "/model/add_source" + mk + "&source_name=none",
         "",
         400,
         {{"detail", "Source not found"}}},
        {"GET",
         "/model/edit_source" + mk + "&source_name=none&is_olap_visible=true",
         "",
         400,
         {{"detail", "Source not found"}}},
        {"GET",
         "/model/del_source" + mk + "&source_name=none",
         "",
         400,
         {{"detail", "Source not found"}}},
        {"GET",
         "/model/add_link" + mk +
             "&left_source_name=none&left_field=a&right_source_name=none&right_field=b",
         "",
         400,
         {{"detail", "Left query does not exist"}}},
        {"GET",
         "/model/add_link" + mk +
             "&left_source_name=orders&left_field=a&right_source_name=none&right_field=b",
         "",
         400,
         {{"detail", "Right query does not exist"}}},
        {"GET", "/model/del_link?link_id=x", "", 422, nullptr},
        {"GET", "/model/del_link?link_id=999", "", 200, {{"status", "ok"}}},
        {"GET", "/model/refresh?model_key=nope", "", 200, {{"status", "ok"}}},
        {"GET", "/model/edit_source" + mk + "&source_name=orders", "", 422, nullptr},
        {"POST",
         "/model/import",
         R"({"data": {"models": null, "queries": null,
            "md_queries": null, "variables": null,
            "connections": [{"name": "x", "connection_key": "gone"}]}})",
         400,
         {{"detail", "Connection gone not found"}}},
        {"POST", "/model/export", R"({"models": [], "queries": []})", 422, nullptr},
        {"POST",
         "/model/import_file?file_path=/nonexistent/x.json",
         "",
         404,
         {{"detail", "File not found"}}},
        {"POST",
         "/measure/add",
         dup_measure,
         200,
         {{"status", "error"},
          {"message", "Measure Total already exists"},
          {"measure_key", measure}}},
        {"POST",
         "/measure/add",
         at_name.dump(),
         200,
         {{"status", "error"}, {"message", "Variables are not allowed in name"}}},
        {"POST", "/measure/add", both.dump(), 404, {{"detail", "DataModel not found"}}},
        {"POST", "/measure/add", hard_bad.dump(), 400, nullptr},
        {"POST", "/measure/add", lower_func.dump(), 422, nullptr},
        {"POST", "/measure/add", R"({"name": "x", "model_key": "m"})", 422, nullptr},
        {"POST", "/measure/edit?measure_key=nope", "{}", 404, {{"detail", "Measure not found"}}},
        {"POST", "/measure/edit?measure_key=" + measure, R"({"table": "orders"})", 422, nullptr},
        {"POST", "/measure/edit?measure_key=" + measure, R"({"table": "orders", "column": "id"})",
         422, nullptr},
        {"POST",
         "/measure/edit?measure_key=" + measure,
         R"({"model_key": "nope"})",
         404,
         {{"detail", "DataModel not found"}}},
        {"GET", "/measure/delete?measure_key=nope", "", 404, {{"detail", "Measure not found"}}},
        {"GET", "/measure/list?model_key=nope", "", 404, {{"detail", "DataModel not found"}}},
        {"POST",
         "/md_query/add",
         md_at.dump(),
         200,
         {{"status", "error"}, {"message", "Variables are not allowed in query name"}}},
        {"POST", "/md_query/add", md_model.dump(), 404, {{"detail", "DataModel not found"}}},
        {"POST", "/md_query/add", md_conn.dump(), 404, nullptr},
        {"POST", "/md_query/add", md_no_description.dump(), 422, nullptr},
        {"POST", "/md_query/add", md_bad_type.dump(), 422, nullptr},
        {"GET", "/md_query/delete?md_query_key=nope", "", 404, {{"detail", "Query not found"}}},
        {"POST", "/md_query/execute?md_query_key=nope", "", 404, {{"detail", "Query not found"}}},
        {"GET", "/query/get_lineage?query_key=nope", "", 404, {{"detail", "Query not found"}}},
        {"GET", "/md_query/delete?md_query_key=" + md, "", 200, {{"status", "ok"}}},
    };
    expect_statuses(cases);
    // A walked text that does not parse answers the parser's message.
    add_query("broken", "SELECT ((", vaz_connection());
    // Adding the source succeeds although its text is malformed, so the error appears only when
    // the structure is asked for. The wording belongs to the parser, so the test requires just a
    // string.
    const std::string broken = add_model("Broken");
    EXPECT_EQ(get("/model/add_source?model_key=" + broken + "&source_name=broken").status, 200);
    const Answer unparsed = get("/model/get_structure?model_key=" + broken);
    EXPECT_EQ(unparsed.status, 400) << unparsed.text;
    EXPECT_TRUE(unparsed.body["detail"].is_string()) << unparsed.text;
    // The pass-through source's refusal carries the key.
    const Answer refused = post("/md_query/add", md_conn);
    // Checked apart from the table, whose row for this body gives only the status. This refusal
    // has its text under "message", where the unknown model has it under "detail".
    EXPECT_EQ(refused.body["message"], "Connection not found") << refused.text;
}

// Plants a cache entry before each call and looks for it afterwards. What the cached backend
// contains is irrelevant; only its presence under the model's key is tested.
TEST_F(ModelRoutersTest, RoutesDropTheModelsCachedCubeByTheRule) {
    const std::string key = add_model("Cube");
    const std::string mk = "?model_key=" + key;
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        bool dropped;
    };
    // The rows run in sequence on one model: both sources exist before they are linked, and the
    // wipe comes last because it removes the model. Reading, exporting and an edit that keeps the
    // name leave the cube in place. An import drops it even when every part of its document is
    // null.
    const std::vector<Case> cases = {
        {"GET", "/model/info" + mk, "", false},
        {"POST", "/model/edit" + mk + "&name=Cube", "", false},
        {"GET", "/model/add_source" + mk + "&source_name=orders", "", true},
        {"GET", "/model/edit_source" + mk + "&source_name=orders&is_olap_visible=false", "", true},
        {"GET", "/model/add_source" + mk + "&source_name=customers", "", true},
        {"GET",
         "/model/add_link" + mk +
             "&left_source_name=orders&left_field=id&right_source_name=customers&right_field=id",
         "", true},
        {"GET", "/model/del_source" + mk + "&source_name=customers", "", true},
        {"GET", "/model/refresh" + mk, "", true},
        {"GET", "/model/get_structure" + mk, "", false},
        {"POST", "/measure/add", easy("Total", key).dump(), true},
        {"POST", "/model/export", R"({"models": [], "queries": [], "md_queries": []})", false},
        {"POST", "/model/import", R"({"data": {"models": null, "queries": null,
            "md_queries": null, "connections": null, "variables": null}})",
         true},
        {"POST", "/model/wipe_model_and_queries", "", true},
    };
    for (const Case& c : cases) {
        // Planted anew for each row, since an earlier row may have dropped the entry; otherwise a
        // route that keeps the cube would seem to drop it.
        plant(key);
        const Answer answer = call(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, 200) << c.target << ": " << answer.text;
        EXPECT_EQ(xmla::vaz_backend_cache().find(key) == nullptr, c.dropped) << c.target;
    }
    // A link's removal drops the cube of the link's model, found by the link.
    const std::string other = add_model("Other");
    // The wipe in the last row removed the saved queries too, so "orders" is created again before
    // it can be linked.
    add_query("orders", "SELECT 1", connection_id_);
    // The link joins a query to itself and is accepted without the query having been added as a
    // source: the ends need to exist as queries, not as sources of this model.
    const Answer link = get("/model/add_link?model_key=" + other +
                            "&left_source_name=orders&left_field=a&right_source_name=orders"
                            "&right_field=b");
    ASSERT_EQ(link.status, 200) << link.text;
    // Planted only after the link is made, because adding a link drops the cube as well and would
    // hide the effect of removing it.
    plant(other);
    EXPECT_EQ(get("/model/del_link?link_id=" + link.body["link_id"].dump()).status, 200);
    EXPECT_EQ(xmla::vaz_backend_cache().find(other), nullptr);
    plant(other);
    EXPECT_EQ(get("/model/del?model_key=" + other).status, 200);
    EXPECT_EQ(xmla::vaz_backend_cache().find(other), nullptr);
}

// Checks both directions of a forwarded run: the exact SOAP envelope given to the engine, and the
// engine's text returned unchanged. Failures become SOAP faults.
TEST_F(ModelRoutersTest, ExecuteForwardsTheStatementAndHandsTheAnswerBack) {
    store_connection("forwarding", "forwardtest", Json::object());
    store_connection("refusing", "forwardtest", Json::object());
    store_connection("silent", "forwardtest", Json::object());
    const std::string model = add_model("Local");
    // Saves a query for the given source and returns its key. The format member is left out
    // entirely when null is passed, so those queries are stored without one.
    const auto saved = [&](const std::string& source_type, const std::string& source_key,
                           const Json& format) {
        Json body = {{"source_type", source_type},
                     {"source_key", source_key},
                     {"name", "q"},
                     {"description", nullptr},
                     {"query", "SELECT a < b FROM [Кубик]"}};
        if (!format.is_null()) body["format"] = format;
        return add_md_query(body);
    };
    EXPECT_EQ(
        xml_post("/md_query/execute?md_query_key=" + saved("xmla_proxy", "forwarding", "Tabular")),
        "<answer>as sent</answer>");
    EXPECT_EQ(g_sent_action, "Execute");
    // The statement is escaped for XML: "<" becomes &lt; and each Cyrillic letter becomes a
    // decimal character reference, for example К (U+041A) becomes &#1050;. The saved format ends
    // up in the property list. The comparison is exact, so a change in indentation fails it.
    EXPECT_EQ(g_sent_body,
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Body>\n"
              "    <Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
              "      <Command>\n"
              "        <Statement>SELECT a &lt; b FROM [&#1050;&#1091;&#1073;&#1080;&#1082;]"
              "</Statement>\n"
              "      </Command>\n"
              "      <Properties>\n"
              "        <PropertyList>\n"
              "          <Format>Tabular</Format>\n"
              "        </PropertyList>\n"
              "      </Properties>\n"
              "    </Execute>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
    struct Fault {
        std::string md_query_key;
        const char* text;
    };
    // An exception's text becomes the fault string, and an engine that returns nothing gives "Not
    // supported". The model case must stay last, because the check after the loop looks at what
    // the final round left behind.
    const std::vector<Fault> faults = {
        {saved("xmla_proxy", "refusing", nullptr), "Connection refused"},
        {saved("xmla_proxy", "silent", nullptr), "Not supported"},
        {saved("model", model, nullptr), "Not supported"},
    };
    for (const Fault& f : faults) {
        // Cleared in each round so that a body left by an earlier engine call cannot be taken for
        // one sent in this round.
        g_sent_body.clear();
        const std::string answer = xml_post("/md_query/execute?md_query_key=" + f.md_query_key);
        EXPECT_NE(answer.find("<faultcode>3</faultcode>"), std::string::npos) << answer;
        EXPECT_NE(answer.find(std::string("<faultstring>") + f.text + "</faultstring>"),
                  std::string::npos)
            << answer;
    }
    // Meaningful only after the model's round: the other two reach the engine, which records the
    // body before it fails or returns nothing.
    EXPECT_TRUE(g_sent_body.empty()) << "a model's query is not sent";
}

// Each part deletes an item, creates another that could receive the same row id, and checks that
// nothing attached to the old item shows up on the new one.
TEST_F(ModelRoutersTest, RemovedItemsLeaveNothingForTheNextOneOfTheirId) {
    // A variable computed by a deleted query does not take the next query of that id (the
    // largest id is handed out again).
    const Json listed = get("/query/list").body;
    // Index 1 is "customers", the second query made in SetUp, with id 2. The name is asserted so
    // that a change in the listing order is noticed here.
    const std::string last_key = listed[1]["query_key"];
    ASSERT_EQ(listed[1]["name"], "customers");
    add_var("v", false, "7", 2);
    EXPECT_EQ(get("/query/delete?query_key=" + last_key).status, 200);
    // The returned id of 2 proves the reuse this part depends on. If the variable still held the
    // old id, the list would show "again" as its query instead of null.
    EXPECT_EQ(add_query("again", "SELECT 5", connection_id_), 2);
    EXPECT_EQ(get("/variable/list").body[0]["query_name"], nullptr);

    // A wiped model's measures do not reach the next model.
    const std::string first = add_model("First");
    add_measure(easy("Total", first));
    EXPECT_EQ(post("/model/wipe_model_and_queries").status, 200);
    const std::string next = add_model("Next");
    // "Next" is created after the wipe and has no measures of its own, so anything listed here
    // would be left over from "First".
    EXPECT_EQ(get("/measure/list?model_key=" + next).body, Json::array());

    // A deleted model's MDX query lists a null source.
    add_md_query({{"source_type", "model"},
                  {"source_key", next},
                  {"name", "q"},
                  {"description", nullptr},
                  {"query", "x"}});
    // Another model is added after the deletion on purpose: if the query kept a stale row id that
    // was handed out again, it would now point at "Later" rather than list a null source.
    EXPECT_EQ(get("/model/del?model_key=" + next).status, 200);
    add_model("Later");
    const Json listing = get("/md_query/list").body;
    ASSERT_EQ(listing.size(), 1U);
    EXPECT_EQ(listing[0]["source_key"], nullptr);
    // With no source key to append, the link is just the common prefix.
    EXPECT_EQ(listing[0]["source_link"], "/xmla/");
}

// An item naming a connection its document does not list is the document's mistake: refused
// with a text that names the connection, and nothing is stored.
TEST_F(ModelRoutersTest, AnImportNamingAnUnlistedConnectionIsRefused) {
    // The connections part is an empty array, so the query's key cannot be found in the document.
    // The remaining parts are null, which leaves the query as the sole reason for the refusal.
    const Json document = {{"models", nullptr},
                           {"queries",
                            {{{"name", "q"},
                              {"query", "SELECT 1"},
                              {"description", nullptr},
                              {"query_key", "orphan"},
                              {"connection_key", "no-such-connection"}}}},
                           {"connections", Json::array()},
                           {"variables", nullptr},
                           {"md_queries", nullptr}};
    const Answer refused = post("/model/import", {{"data", document}});
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_EQ(refused.body, Json({{"detail",
                                   "The document names the connection 'no-such-connection', which "
                                   "it does not list"}}));
    // The status alone would not show whether the query was written before the refusal; looking it
    // up by its key does.
    EXPECT_EQ(get("/query/info?query_key=orphan").status, 404);
}

// Imports the same document twice under a developer role. The first pass stores the query but
// warns about its signature and leaves the model out; the second pass completes the import.
TEST_F(ModelRoutersTest, ABadlySignedQueryHoldsBackTheModelsUntilItIsStored) {
    use_roles({.role_model = "user/dev", .role = "dev"});
    const std::string& connection_key = connection_key_;
    // The model refers to the query by key, so its import depends on that query. The connection is
    // one that already exists and is listed in the document, which leaves the signature as the
    // only problem.
    const Json document = {
        {"models",
         {{{"name", "Later"},
           {"model_key", "later"},
           {"content", {{{"query_key", "signed-badly"}, {"is_olap_visible", true}}}},
           {"links", Json::array()},
           {"measures", Json::array()}}}},
        {"queries",
         {{{"name", "bad"},
           {"query", "SELECT 1"},
           {"description", nullptr},
           {"query_key", "signed-badly"},
           {"connection_key", connection_key},
           {"query_sign", "bm8gc2lnbmF0dXJl"}}}},
        {"connections", {{{"name", "db"}, {"connection_key", connection_key}}}},
        {"variables", nullptr},
        {"md_queries", nullptr}};
    // The key belongs to nothing in the document, so its fate shows whether the import cleared the
    // whole cache or just entries of imported models. It survives the import that was held back
    // and is gone after the completed one.
    plant("elsewhere");
    const Answer warned = post("/model/import", {{"data", document}});
    EXPECT_EQ(warned.body, Json::parse(R"([{"key": "signed-badly", "location": "query",
        "decision": "undecided", "warning": "wrong_signature"}])"))
        << warned.text;
    EXPECT_EQ(get("/model/info?model_key=later").status, 404);
    EXPECT_NE(xmla::vaz_backend_cache().find("elsewhere"), nullptr) << "an import held back";
    // The query is stored now and equal: no warning, and the model follows.
    EXPECT_EQ(post("/model/import", {{"data", document}}).body, Json::array());
    EXPECT_EQ(get("/model/info?model_key=later").body["sources"][0]["name"], "bad");
    EXPECT_EQ(xmla::vaz_backend_cache().find("elsewhere"), nullptr);
}

// Covers the three combinations that differ from each other: down only, up only, and neither.
TEST_F(ModelRoutersTest, LineageWalksInTheDirectionsAsked) {
    const std::int64_t vaz = vaz_connection();
    // Reads from the saved query "orders" by name, which makes it the one item found when walking
    // up from there.
    add_query("reader", "SELECT * FROM orders", vaz);
    const std::string orders_key = get("/query/list").body[0]["query_key"];
    // Returns the node labels in answer order, so the comparisons below fix the order as well as
    // the set.
    const auto labels = [&](const std::string& flags) {
        const Answer answer = get("/query/get_lineage?query_key=" + orders_key + flags);
        EXPECT_EQ(answer.status, 200) << answer.text;
        std::vector<std::string> names;
        for (const Json& node : answer.body["nodes"]) names.push_back(node["label"]);
        return names;
    };
    // By default the walk goes down and not up: the first "orders" is the query and the second is
    // the table it reads, while "reader" is absent.
    EXPECT_EQ(labels(""), (std::vector<std::string>{"orders", "orders"}));
    EXPECT_EQ(labels("&look_down=false&look_up=true"),
              (std::vector<std::string>{"orders", "reader"}));
    // With neither direction asked for, the list is empty; even the query the walk starts from is
    // not included.
    EXPECT_EQ(labels("&look_down=false"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexa::test
