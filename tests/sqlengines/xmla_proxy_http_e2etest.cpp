// The built service as its own XMLA far end: an "ssas_http" connection to the service's own
// /xmla/local/<model> (a data model over a SQLite file) checks itself and lists the catalog
// "VEXA"; olap4j's XMLA driver walks the cube and runs MDX through /xmla_proxy/<key> and sees
// what it sees straight at /xmla; a saved MDX query run by /md_query/execute answers what /xmla
// answers its envelope; 16 clients of the pass-through at once are all answered, though each
// request comes back to the same service. The four engines stand in the engine list, and TLS
// peers are verified against the CA that CURL_CA_BUNDLE names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state_database.hpp"
#include "support/http_peer.hpp"
#include "support/olap4j.hpp"
#include "support/service_site.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "xml/document.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The slicer is the Total measure and the axis drills the channel hierarchy from its All member,
// so the first cell is the sum over all channels. With the rows the fixture inserts that is 10 +
// 20 + 5 = 35, the figure the olap4j test expects. The names in it must match the query, column
// and measure that SetUpTestSuite creates.
constexpr const char* k_statement =
    "SELECT NON EMPTY Hierarchize({DrilldownLevel({[sales].[channel].[All]})}) DIMENSION "
    "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Model] WHERE "
    "([Measures].[Total]) CELL PROPERTIES VALUE";

// Content goes in as it stands: the caller brings the indentation, the closing newline and any XML
// escaping.
std::string envelope(const std::string& content) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
           "  <soap:Body>\n" +
           content + "  </soap:Body>\n</soap:Envelope>\n";
}

// The request type is the only part that varies. Restrictions and properties are sent as empty
// lists, so the answer is neither filtered nor tied to a catalog by the request.
std::string discover(const std::string& type) {
    return envelope(
        "    <Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
        "      <RequestType>" +
        type +
        "</RequestType>\n      <Restrictions>\n        <RestrictionList/>\n"
        "      </Restrictions>\n      <Properties>\n        <PropertyList/>\n"
        "      </Properties>\n    </Discover>\n");
}

// The Execute envelope the saved MDX query route builds for `statement`.
std::string execute(const std::string& statement) {
    // The statement is not escaped, so a text with "<" or "&" would break the envelope;
    // k_statement has neither.
    return envelope(
        "    <Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
        "      <Command>\n        <Statement>" +
        statement +
        "</Statement>\n      </Command>\n      <Properties>\n        <PropertyList>\n"
        "          <Format>Multidimensional</Format>\n        </PropertyList>\n"
        "      </Properties>\n    </Execute>\n");
}

// `text` with every date-time (2024-01-05T10:00:00 and what follows of it) as "TIME".
std::string times_masked(const std::string& text) {
    // In the shape a "d" stands for one decimal digit, and every other character must match
    // itself. The shape is 19 characters long, which is also how far the scan jumps after a match.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The length check comes first, so text[at + i] stays inside the text; a tail shorter than the
    // shape can't match.
    auto matches = [&](std::size_t at) {
        if (at + shape.size() > text.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = text[at + i];
            // The cast is needed because std::isdigit is undefined for negative values, which the
            // bytes of UTF-8 text are where char is signed.
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
                return false;
        }
        return true;
    };
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // Without a match only one character is copied and the next position is tried, so a
        // date-time is found wherever it starts.
        if (!matches(at)) {
            out += text[at++];
            continue;
        }
        out += "TIME";
        at += shape.size();
        // This swallows fractions and a positive offset, so "2024-01-05T10:00:00.123+03:00"
        // becomes just "TIME" however many digits the fraction has. Any other character, such as
        // "Z", "-" or "<", ends the run and stays in the output.
        while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) ||
                                    text[at] == '.' || text[at] == '+' || text[at] == ':'))
            ++at;
    }
    return out;
}

// A DBSCHEMA_CATALOGS answer of one catalog, for the TLS peers.
std::string catalogs_answer(const std::string& name) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<DiscoverResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><return><root>"
           "<row><CATALOG_NAME>" +
           name + "</CATALOG_NAME></row></root></return></DiscoverResponse></soap:Body>" +
           "</soap:Envelope>";
}

// One service, one model and one set of certificates serve all tests of the suite. Tests add their
// own connections and saved queries to that shared service and don't remove them, so a new test
// must not count on an empty store.
class SelfFarEnd : public ::testing::Test {
  protected:
    // The order matters: the CA must exist before the service starts with its path in the
    // environment, the database before the connection to it, the query before the model's source,
    // and the model before the connection whose address contains its key.
    static void SetUpTestSuite() {
        certificates_ = new TempDir();
        const TestCertificate ca = make_test_ca(certificates_->path(), "test-ca");
        // This CA signs only the "untrusted" certificate, which carries the right address, so its
        // issuer is the one reason to refuse it. The "misnamed" one is the reverse: the accepted
        // CA, but a name that isn't 127.0.0.1.
        const TestCertificate other_ca = make_test_ca(certificates_->path(), "other-ca");
        trusted_ = make_test_server_certificate(certificates_->path(), "trusted", ca,
                                                {"IP:127.0.0.1", "DNS:localhost"});
        untrusted_ = make_test_server_certificate(certificates_->path(), "untrusted", other_ca,
                                                  {"IP:127.0.0.1"});
        misnamed_ = make_test_server_certificate(certificates_->path(), "misnamed", ca,
                                                 {"DNS:other.example"});
        // The service trusts the test's CA alone: the first variable gives way to the second.
        site_ = new ServiceSite(
            "a far end's salt",
            {.environment = {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE=" + ca.certificate.string()}});
        const std::filesystem::path database = site_->service().folder() / "shop.db";
        {
            // The inner scope ends this connection before the service is told of the file, and the
            // commit makes the rows visible to the service's own connection.
            auto connection = sqlite::SqliteConnection::open(database);
            connection.run("CREATE TABLE sales (channel TEXT, amount INTEGER)");
            // Two rows share the channel "web", so the model has to aggregate: web 15, shop 20,
            // all channels 35.
            connection.run("INSERT INTO sales VALUES ('web', 10), ('shop', 20), ('web', 5)");
            connection.commit();
        }
        const std::string shop = site_
                                     ->ok("POST", "/connection/add",
                                          {{"name", "shop"},
                                           {"engine", "sqlite"},
                                           {"auth_key", nullptr},
                                           {"custom_options", {{"database", database.string()}}}})
                                     .value("connection_key", "");
        // The name "sales" is what ties the pieces together: the model's source is added by it,
        // the measure sums sales.amount, and the MDX addresses [sales].[channel].
        site_->ok("POST", "/query/add",
                  {{"name", "sales"},
                   {"query", "SELECT channel, amount FROM sales"},
                   {"connection_key", shop},
                   {"description", nullptr}});
        model_key_ = new std::string(site_->ok("GET", "/model/add?name=Shop")["model_key"]);
        site_->ok("GET", "/model/add_source?model_key=" + *model_key_ + "&source_name=sales");
        site_->ok("POST", "/measure/add",
                  {{"name", "Total"},
                   {"expression", "SUM(sales.amount)"},
                   {"model_key", *model_key_},
                   {"description", nullptr}});
        // This is the connection that makes the service its own far end: it points to the model's
        // endpoint on the same port, so both the port and the model key must be known by now.
        remote_key_ = new std::string(add_connection("far end", "/xmla/local/" + *model_key_));
    }
    // The service goes before the certificate folder, because its environment names the CA file in
    // there. Deleting a null pointer does nothing, so a setup that stopped halfway can still be
    // torn down.
    static void TearDownTestSuite() {
        delete site_;
        delete model_key_;
        delete remote_key_;
        delete certificates_;
    }

    static unsigned port() { return site_->service().port(); }
    static std::string self_url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    //! Stores an "ssas_http" connection to `path` of the service itself (or to `url`).
    static std::string add_connection(const std::string& name, const std::string& path,
                                      std::optional<std::string> url = std::nullopt) {
        // A given url replaces the service's own address and the path is then ignored, which is
        // why the TLS test passes an empty path. If the answer has no key, the result is an empty
        // string.
        const Json added =
            site_->ok("POST", "/connection/add",
                      {{"name", name},
                       {"engine", "ssas_http"},
                       {"auth_key", nullptr},
                       {"custom_options", {{"host", url.value_or(self_url(path))}}}});
        return added.value("connection_key", "");
    }
    // Each call makes its own client, so threads can call this at once without sharing a client.
    // The action is sent exactly as given, including quotes if the caller wants them.
    static TestClient::Answer post_xml(const std::string& target, const std::string& body,
                                       const std::string& action) {
        TestClient client(static_cast<std::uint16_t>(port()));
        return client.request("POST", target, body,
                              {{"Content-Type", "text/xml"}, {"SOAPAction", action}});
    }

    // The objects are held by pointer so that SetUpTestSuite and TearDownTestSuite decide when
    // they are built and in what order they go, rather than static initialization and destruction.
    static inline TempDir* certificates_ = nullptr;
    static inline TestCertificate trusted_;
    static inline TestCertificate untrusted_;
    static inline TestCertificate misnamed_;
    static inline ServiceSite* site_ = nullptr;
    static inline std::string* model_key_ = nullptr;
    static inline std::string* remote_key_ = nullptr;
};

TEST_F(SelfFarEnd, TheFourEnginesStandInTheEngineList) {
    const Json infos = site_->ok("GET", "/connection/get_engines_info");
    Json table = Json::array();
    // Filtering keeps the list's own order, and the comparison below is between arrays, so the
    // order of the engines is checked as well as their contents.
    for (const Json& info : infos) {
        // The engine over TCP has its own form (xmla_proxy_tcp_e2etest.cpp).
        if (info["kind"] == "xmla_proxy" && info["name"] != "ssas_tcp") table.push_back(info);
    }
    // One option as the form lists it: every field in order, the unset ones at their defaults.
    auto option = [](const std::string& name, const std::string& display, const Json& doc,
                     const std::string& type, const Json& call, const Json& call_params,
                     const Json& default_value) {
        return Json{{"name", name},
                    {"display_name", display},
                    {"doc", doc},
                    {"value_type", type},
                    {"options", nullptr},
                    {"call", call},
                    {"call_params", call_params},
                    {"required", false},
                    {"user_write", true},
                    {"hide_value", false},
                    {"hidden", false},
                    {"default_value", default_value}};
    };
    // The engines' options differ only in the hint of the URL field; without a hint, as for Alpha
    // BI, the field must be null and not an empty string.
    auto options = [&](const std::optional<std::string>& doc) {
        // The catalog option names the route that fetches its choices and the option that route
        // depends on, "host". The next test posts to that same route.
        return Json::array(
            {option("host", "URL", doc ? Json(*doc) : Json(nullptr), "str", nullptr, nullptr,
                    nullptr),
             option("catalog", "Catalog", nullptr, "str", "/connection/update_custom_option",
                    {"host"}, nullptr),
             option("debug_content", "Режим отладки", nullptr, "bool", nullptr, nullptr, false)});
    };
    auto engine = [&](const std::string& name, const std::string& display,
                      const std::optional<std::string>& doc) {
        return Json{{"name", name},
                    {"kind", "xmla_proxy"},
                    {"display_name", display},
                    {"icon_file", "olap.svg"},
                    {"valid_auth", {"basic", "none"}},
                    {"options", options(doc)}};
    };
    EXPECT_EQ(table,
              Json::array({
                  engine("ssas_http", "Microsoft Analysis Services (HTTP)",
                         "Например: https://olap.example.com/olap/msmdpump.dll"),
                  engine("lux_xmla", "Luxms BI (XMLA)", "Например: http://bi.example.com/api/xmla"),
                  engine("alpha_bi", "Alpha BI", std::nullopt),
                  engine("oracle_xmla", "Oracle Essbase (XMLA)",
                         "Например: http://essbase.example.com:9000/essbase/xmla или "
                         "http://essbase.example.com:9000/aps/XMLA"),
              }));
}

TEST_F(SelfFarEnd, ItChecksItselfAndListsItsCatalog) {
    EXPECT_EQ(site_->ok("GET", "/connection/check?connection_key=" + *remote_key_),
              Json({{"status", "ok"}}));
    // The engine and host are sent in the body rather than as a connection key, as a form would
    // for a connection not yet stored. The answer maps each choice to its label, here the same
    // word twice.
    const Json update =
        site_->ok("POST", "/connection/update_custom_option?name=catalog",
                  {{"params",
                    {{"engine", "ssas_http"},
                     {"custom_options", {{"host", self_url("/xmla/local/" + *model_key_)}}}}}});
    EXPECT_EQ(update["options"], Json({{"VEXA", "VEXA"}})) << update;

    // The service's own Fault (no connection of that key) fails the check with its words.
    const std::string unknown = add_connection("unknown", "/xmla/connection/no-such-key");
    // A failure is expected, so call() is used to get at the status and body. The far end's fault
    // code 404 appears in "info", while the HTTP status of the check itself is 400.
    const auto refused = site_->call("GET", "/connection/check?connection_key=" + unknown);
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(Json::parse(refused.message.body()), Json({{"type", "KnownError"},
                                                         {"message", "Соединение не найдено"},
                                                         {"info", {{"faultcode", "404"}}}}));
}

TEST_F(SelfFarEnd, Olap4jSeesThroughThePassThroughWhatItSeesStraight) {
    // The 35 pins the actual total, so two routes that agree on a wrong result would still fail.
    expect_same_through_proxy(port(), "/xmla/local/" + *model_key_, "/xmla_proxy/" + *remote_key_,
                              k_statement, "cell\t0\t35");
}

TEST_F(SelfFarEnd, ASavedMdxQueryAnswersWhatTheEndpointAnswersItsEnvelope) {
    const Json added = site_->ok("POST", "/md_query/add",
                                 {{"name", "channels"},
                                  {"query", k_statement},
                                  {"description", nullptr},
                                  {"source_type", "xmla_proxy"},
                                  {"source_key", *remote_key_}});
    // Stops here on failure, since the key of the saved query is needed for the run.
    ASSERT_EQ(added.value("status", ""), "ok") << added;
    const auto run =
        site_->call("POST", "/md_query/execute?md_query_key=" + added.value("md_query_key", ""));
    EXPECT_EQ(run.status(), 200);
    EXPECT_EQ(run.header("Content-Type"), "text/xml; charset=utf-8");
    // The reference answer: the same statement in the same envelope, sent to the model's endpoint
    // without the saved query or the connection in between.
    const TestClient::Answer direct =
        post_xml("/xmla/local/" + *model_key_, execute(k_statement), "Execute");
    EXPECT_EQ(direct.status(), 200);
    // Guards the comparison below, which two identical faults would also pass.
    EXPECT_THAT(direct.message.body(), HasSubstr("<CellData>"));
    // The two answers are produced at different moments, so date-times in them may differ;
    // everything else must be equal byte for byte.
    EXPECT_EQ(times_masked(run.message.body()), times_masked(direct.message.body()));
}

TEST_F(SelfFarEnd, SixteenClientsOfThePassThroughAtOnceAreAllAnswered) {
    const std::string request = discover("MDSCHEMA_CUBES");
    // The reference is taken once, before any thread starts, so it comes from a service that isn't
    // under this load.
    const std::string direct =
        times_masked(post_xml("/xmla/local/" + *model_key_, request,
                              "\"urn:schemas-microsoft-com:xml-analysis:Discover\"")
                         .message.body());
    ASSERT_THAT(direct, HasSubstr("<CUBE_NAME>Model</CUBE_NAME>"));
    // The vector gets its full size before the threads start and is never resized, so each thread
    // can write its own element without a lock.
    std::vector<std::string> answers(16);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is captured by reference and outlives them thanks to the joins below.
        clients.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole test program. Its text
            // is stored as the answer instead, so it shows up as a mismatch for that client.
            try {
                answers[i] = post_xml("/xmla_proxy/" + *remote_key_, request,
                                      "\"urn:schemas-microsoft-com:xml-analysis:Discover\"")
                                 .message.body();
            } catch (const std::exception& error) {
                answers[i] = error.what();
            }
        });
    }
    // All joins come before the first read of the answers. With 16 clients, up to 32 requests can
    // be open in the service at once, so a service that used up its workers on the outer requests
    // would hang here.
    for (std::thread& client : clients) client.join();
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(times_masked(answers[i]), direct) << "client " << i;
}

TEST_F(SelfFarEnd, TlsPeersAreVerifiedAgainstTheBundleOfTheEnvironment) {
    HttpPeer trusted(trusted_.certificate.string(), trusted_.key.string());
    HttpPeer untrusted(untrusted_.certificate.string(), untrusted_.key.string());
    HttpPeer misnamed(misnamed_.certificate.string(), misnamed_.key.string());
    // All three peers would give the same good answer, so a refusal can only come from their
    // certificates. The loop goes over pointers because the handlers must be set on the peers
    // themselves.
    for (HttpPeer* peer : {&trusted, &untrusted, &misnamed}) {
        peer->on("/xmla", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(catalogs_answer("Secure"), "text/xml");
        });
    }
    const std::string good =
        add_connection("trusted", "", trusted.url("/xmla", "127.0.0.1", "https"));
    EXPECT_EQ(site_->ok("GET", "/connection/check?connection_key=" + good),
              Json({{"status", "ok"}}));
    // The peer's answer must also come through the pass-through, not only satisfy the check.
    EXPECT_THAT(
        post_xml("/xmla_proxy/" + good, discover("DBSCHEMA_CATALOGS"), "Discover").message.body(),
        HasSubstr("<CATALOG_NAME>Secure</CATALOG_NAME>"));

    // The words are what the fault text must contain in each case: a mention of the certificate
    // for the unknown issuer, and the address that the certificate doesn't cover for the wrong
    // name.
    const struct {
        std::string name;
        std::string url;
        std::string words;
    } refused[] = {
        {"untrusted", untrusted.url("/xmla", "127.0.0.1", "https"), "certificate"},
        {"misnamed", misnamed.url("/xmla", "127.0.0.1", "https"), "127.0.0.1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string key = add_connection(c.name, "", c.url);
        const auto checked = site_->call("GET", "/connection/check?connection_key=" + key);
        // The same TLS failure shows in two ways: the check reports it as HTTP 500 with a JSON
        // error, while the pass-through answers 200 and puts it in a SOAP Fault, the form an XMLA
        // client can read.
        EXPECT_EQ(checked.status(), 500);
        const Json error = Json::parse(checked.message.body());
        EXPECT_EQ(error.value("type", ""), "SSLError") << error;
        const TestClient::Answer forwarded =
            post_xml("/xmla_proxy/" + key, discover("DBSCHEMA_CATALOGS"), "Discover");
        EXPECT_EQ(forwarded.status(), 200);
        const xml::Document fault = xml::parse_document(forwarded.message.body());
        const auto body = fault.root()->child("Body")->child("Fault");
        // The Fault is dereferenced below, so its absence ends the test here with the received
        // body as the message.
        ASSERT_TRUE(body) << forwarded.message.body();
        EXPECT_EQ(body->child("faultcode")->text(), "3");
        EXPECT_THAT(body->child("faultstring")->text().value_or(""), HasSubstr(c.words));
        // The fault names the far end's full address, so a reader can tell which connection
        // failed.
        EXPECT_THAT(body->child("faultstring")->text().value_or(""), HasSubstr(c.url));
    }
    // Nothing reached the refused peers' handlers.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(misnamed.requests().empty());
}

}  // namespace
}  // namespace vexa::test
