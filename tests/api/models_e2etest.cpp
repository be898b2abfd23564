// The built service over HTTP: a data model over a query of a SQLite file and a query of a CSV
// folder, with a link, a hidden source and measures of both forms; its lineage; then the
// catalogue moved to a second installation as files, with the decisions of a later import.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/test_client.hpp"
#include "state_database.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each Site passes this same value to its base, so `first` and `second` are set up alike and
// differ only in what the test stores in them.
constexpr const char* k_salt = "a salt both installations share";

// Each object is an installation of its own with a service of its own. The program named here has
// to know the engine `sqlite_preview`, because the first connection of the test asks for it.
class Site : public ServiceSite {
  public:
    Site() : ServiceSite(k_salt, {.program = "vexa-database-proxy-test-engine"}) {}
};

// Keeps the order of the nodes and any repeated label, so a comparison with its result checks
// both. The graph is const, where operator[] cannot create a missing key: "nodes" and each "label"
// must be present.
std::vector<std::string> labels(const Json& graph) {
    std::vector<std::string> names;
    for (const Json& node : graph["nodes"]) names.push_back(node["label"]);
    return names;
}

// The steps build on each other: the keys made in `first` are later used unchanged in requests to
// `second`, which works only because import keeps them.
TEST(ModelsEndToEnd, AModelAndItsQueriesTravelToASecondInstallation) {
    Site first;
    const fs::path database = first.service().folder() / "shop.db";
    {
        // The inner block closes this connection before the service is told of the file. The rows
        // have to be committed by then, since another process sees only committed data.
        auto conn = sqlite::SqliteConnection::open(database);
        conn.run("CREATE TABLE sales (id INTEGER, amount REAL, city TEXT)");
        conn.run("INSERT INTO sales VALUES (1, 2.5, 'Тверь'), (2, 4.0, 'Омск')");
        conn.commit();
    }
    const fs::path folder = first.service().folder() / "csv";
    fs::create_directories(folder);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the service reads it. The folder must exist first, as ofstream does
    // not create one.
    std::ofstream(folder / "cities.csv", std::ios::binary) << "city,people\nТверь,400\nОмск,1100\n";
    const std::string shop = first
                                 .ok("POST", "/connection/add",
                                     {{"name", "shop"},
                                      {"engine", "sqlite_preview"},
                                      {"auth_key", nullptr},
                                      {"custom_options", {{"database", database.string()}}}})
                                 .value("connection_key", "");
    // Leaves out `auth_key`, while the connection above sends it as null; both forms have to be
    // accepted.
    const std::string files = first
                                  .ok("POST", "/connection/add",
                                      {{"name", "files"},
                                       {"engine", "csv"},
                                       {"custom_options", {{"root_path", folder.string()}}}})
                                  .value("connection_key", "");
    // value() answers an empty string when the key is missing, so a failed add is caught here and
    // not in some later request.
    ASSERT_FALSE(shop.empty());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(
        first.ok("POST", "/variable/add", {{"name", "min_id"}, {"is_string", false}, {"val", "1"}}),
        Json({{"status", "ok"}}));
    // Answers the key of the new query, or an empty string if none came. It uses EXPECT because
    // the ASSERT macros return without a value and cannot stand in a lambda that answers one.
    const auto save = [&](const std::string& name, const std::string& text,
                          const std::string& connection_key) {
        const Json saved = first.ok("POST", "/query/add",
                                    {{"name", name},
                                     {"query", text},
                                     {"connection_key", connection_key},
                                     {"description", nullptr}});
        EXPECT_EQ(saved.value("status", ""), "ok") << saved;
        return saved.value("query_key", "");
    };
    // The name given here matters later: the model picks its sources by query name, not by key.
    // With min_id = 1 the condition holds for both rows, ids 1 and 2.
    const std::string sales =
        save("sales", "SELECT id, amount, city FROM sales WHERE id >= @min_id", shop);
    const std::string cities = save("cities", "SELECT city, people FROM cities", files);

    const std::string model = first.ok("GET", "/model/add?name=Shop")["model_key"];
    // Already holds the "?", so further parameters are appended with "&".
    const std::string mk = "?model_key=" + model;
    EXPECT_EQ(first.ok("GET", "/model/add_source" + mk + "&source_name=sales"),
              Json({{"status", "ok"}}));
    // The hidden source. The one above leaves the flag out, and the model info below shows 1 for
    // it and 0 for this one.
    EXPECT_EQ(
        first.ok("GET", "/model/add_source" + mk + "&source_name=cities&is_olap_visible=false"),
        Json({{"status", "ok"}}));
    const Json link = first.ok("GET", "/model/add_link" + mk +
                                          "&left_source_name=sales&left_field=city"
                                          "&right_source_name=cities&right_field=city");
    // The form made of table, column and function; the service composes the expression from them,
    // here "SUM(sales.amount)".
    const std::string easy = first.ok("POST", "/measure/add",
                                      {{"name", "Total"},
                                       {"table", "sales"},
                                       {"column", "amount"},
                                       {"func", "SUM"},
                                       {"model_key", model},
                                       {"description", nullptr}})["measure_key"];
    // The free form: the expression is stored as given, and the tables and columns it reads are
    // worked out from its text.
    const std::string hard = first.ok("POST", "/measure/add",
                                      {{"name", "Per person"},
                                       {"expression", "SUM(sales.amount) / MAX(cities.people)"},
                                       {"model_key", model},
                                       {"description", "ratio"}})["measure_key"];

    const Json info = first.ok("GET", "/model/info" + mk);
    // An array of one object. It is compared again with the second installation, so the link's id
    // has to survive the move as well.
    const Json expected_links = {{{"link_id", link["link_id"]},
                                  {"left_table", "sales"},
                                  {"left_field", "city"},
                                  {"right_table", "cities"},
                                  {"right_field", "city"}}};
    EXPECT_EQ(info["links"], expected_links);
    ASSERT_EQ(info["sources"].size(), 2U) << info;
    // ordered_json keeps its members in a sequence and compares them in order, so this also fixes
    // the order of the keys. The flag comes back as the number 1, not as true.
    EXPECT_EQ(info["sources"][0],
              Json({{"query_key", sales},
                    {"name", "sales"},
                    {"query", "SELECT id, amount, city FROM sales WHERE id >= @min_id"},
                    {"connection_key", shop},
                    {"connection_name", "shop"},
                    {"is_olap_visible", 1}}));
    EXPECT_EQ(info["sources"][1]["is_olap_visible"], 0);
    ASSERT_EQ(info["measures"].size(), 2U);
    EXPECT_EQ(info["measures"][0]["measure_key"], easy);
    EXPECT_EQ(info["measures"][0]["expression"], "SUM(sales.amount)");
    EXPECT_EQ(info["measures"][1]["measure_key"], hard);
    // This field is a string that holds JSON text, so spacing and the order of the tables have to
    // match exactly.
    EXPECT_EQ(info["measures"][1]["sources"], R"({"sales": ["amount"], "cities": ["people"]})");
    EXPECT_EQ(first.ok("GET", "/measure/list" + mk), info["measures"]);

    const Json structure = first.ok("GET", "/model/get_structure" + mk);
    EXPECT_EQ(labels(structure), (std::vector<std::string>{"sales", "sales", "cities", "cities"}))
        << structure;
    // A query of the local context over the two reads both, up and down.
    const std::string joined =
        save("joined", "SELECT * FROM sales JOIN cities ON sales.city = cities.city", "vaz");
    // Without look_up and look_down the answer starts at the query itself and goes down to what it
    // reads.
    EXPECT_EQ(labels(first.ok("GET", "/query/get_lineage?query_key=" + joined)),
              (std::vector<std::string>{"joined", "sales", "sales", "cities", "cities"}));
    // Only upwards: the query and its reader. `cities` is absent because it does not read `sales`.
    EXPECT_EQ(labels(first.ok("GET", "/query/get_lineage?query_key=" + sales +
                                         "&look_up=true&look_down=false")),
              (std::vector<std::string>{"sales", "joined"}));
    // With both directions off not even the query itself is a node.
    EXPECT_EQ(labels(first.ok("GET", "/query/get_lineage?query_key=" + sales +
                                         "&look_up=false&look_down=false")),
              std::vector<std::string>{});
    EXPECT_EQ(first.ok("GET", "/query/delete?query_key=" + joined), Json({{"status", "ok"}}));

    // The catalogue and the connections as files, into a second installation.
    const fs::path catalogue = first.service().folder() / "out" / "catalogue.json";
    const fs::path connections = first.service().folder() / "out" / "connections.json";
    // Only the model is asked for, yet the file must also carry what it depends on: its two
    // queries, the variable named in one of them and both connections.
    EXPECT_EQ(
        first.ok("POST", "/model/export_file?file_path=" + catalogue.string(),
                 {{"models", {model}}, {"queries", Json::array()}, {"md_queries", Json::array()}}),
        Json({{"status", "ok"}}));
    // Parsing throws on a missing or malformed file, which ends the test. The document is kept
    // because the import cases below send it as a request body.
    const Json document = Json::parse(std::ifstream(catalogue));
    ASSERT_EQ(document["queries"].size(), 2U) << document;
    EXPECT_EQ(document["variables"][0]["name"], "min_id");
    EXPECT_EQ(document["connections"].size(), 2U);
    EXPECT_EQ(
        first.ok("POST", "/connection/export_file?password=pw&file_path=" + connections.string()),
        Json({{"status", "ok"}}));

    Site second;
    // The connections go in before the catalogue, whose queries refer to them. The password is the
    // one used for the export.
    EXPECT_EQ(second.ok("POST", "/connection/import_file?password=pw&file_path=" +
                                    connections.string())["status"],
              "ok");
    // An empty array means that no conflict was found, as expected in an installation that has no
    // models or queries yet.
    EXPECT_EQ(second.ok("POST", "/model/import_file?file_path=" + catalogue.string()),
              Json::array());
    EXPECT_EQ(second.ok("GET", "/model/info" + mk)["links"], expected_links);

    // The second installation renames the model and changes a query; each decision then.
    EXPECT_EQ(second.ok("POST", "/model/edit" + mk + "&name=Renamed"), Json({{"status", "ok"}}));
    EXPECT_EQ(second.ok("POST", "/query/edit?query_key=" + cities,
                        {{"query", "SELECT city FROM cities"}})["status"],
              "ok");
    // One import of the same document: the decision sent for both conflicts, the conflicts
    // answered, and the model's name after it.
    struct Case {
        Json decision;  // null: no record
        Json answer;
        const char* model_name;
    };
    // This record and the next serve twice: as the expected answer and, with the decision
    // replaced, as the records sent back.
    const Json model_conflict = {
        {"key", model}, {"location", "model"}, {"decision", "name_conflict"}, {"warning", nullptr}};
    const Json query_conflict = {{"key", cities},
                                 {"location", "query"},
                                 {"decision", "content_conflict"},
                                 {"warning", nullptr}};
    // The order matters, since all cases act on the same installation. The first four leave the
    // name "Renamed", so the conflicts are still there for the next case; "replace" brings back
    // "Shop" and therefore comes last. "undecided" has to act like no record at all.
    const std::vector<Case> cases = {
        {nullptr, {query_conflict, model_conflict}, "Renamed"},
        {"undecided", {query_conflict, model_conflict}, "Renamed"},
        {"ignore", Json::array(), "Renamed"},
        {"merge", Json::array(), "Renamed"},
        {"replace", Json::array(), "Shop"},
    };
    for (const Case& c : cases) {
        Json decisions = Json::array();
        if (!c.decision.is_null()) {
            // The loop variable is a copy, so the two templates stay as they are for the next
            // case. Key and location still tell which object the decision is for.
            for (Json record : {query_conflict, model_conflict}) {
                record["decision"] = c.decision;
                decisions.push_back(record);
            }
        }
        EXPECT_EQ(
            second.ok("POST", "/model/import", {{"data", document}, {"decisions", decisions}}),
            c.answer)
            << c.decision;
        EXPECT_EQ(second.ok("GET", "/model/info" + mk)["name"], c.model_name) << c.decision;
    }

    EXPECT_EQ(first.service().stop(), 0);
    EXPECT_EQ(second.service().stop(), 0);
}

}  // namespace
}  // namespace vexa::test
