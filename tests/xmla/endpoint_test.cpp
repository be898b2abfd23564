// The XMLA endpoint and the pass-through over HTTP: an in-process server with the service's
// layers, stored connections in a test installation, fake OLAP backends that count their
// builds and calls, and fake Discover and Execute handlers.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../http/test_client.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "http/server.hpp"
#include "support/connection_env.hpp"
#include "xml/document.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/main.hpp"
#include "xmla/proxy.hpp"
#include "xmla/rowset.hpp"

namespace {

namespace xmla = vexa::xmla;
using vexa::test::TestClient;
using Json = nlohmann::ordered_json;

// Builds, and calls that overlap on one backend object, counted across the process.
std::atomic<int> g_builds{0};
// Raised by fake_discover when it enters a backend that another call has not yet left. Calls
// running at once on two different backends do not count, even if both have the same key.
std::atomic<int> g_overlaps{0};

// The constructor counts the build, so a key that make_fake rejects before reaching make_shared
// leaves g_builds unchanged.
class FakeBackend : public xmla::XMLABackend {
  public:
    explicit FakeBackend(const std::string& key) : XMLABackend(key) { ++g_builds; }
    // The number of Discover calls now inside this object. It is atomic so that overlapping calls
    // are counted correctly instead of racing on the counter itself.
    std::atomic<int> active{0};
};

// SetUp registers this factory under both "fakecube" and "vaz", so stored connections and local
// models get the same backend type and add to the same g_builds. The key alone decides how the
// build behaves.
std::shared_ptr<xmla::XMLABackend> make_fake(const std::string& key) {
    // A key asking for it fails its build; a slow key builds slowly.
    if (key.starts_with("broken")) throw xmla::XMLAError("Модель не найдена " + key, "400");
    // The 50 ms give other requests for the same key time to arrive while the build is still
    // running, which the concurrency test needs with its key "slow-a".
    if (key.starts_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::make_shared<FakeBackend>(key);
}

// Discover: a rowset naming the backend's key; the request's RequestType picks a failure.
xmla::ContentPtr fake_discover(const vexa::xml::Element& request, xmla::XMLABackend& backend) {
    auto& fake = dynamic_cast<FakeBackend&>(backend);
    // fetch_add returns the value before the increment: a lone caller reads 0, while a second one
    // entering before the first has left reads 1 and is counted as an overlap.
    if (fake.active.fetch_add(1) != 0) ++g_overlaps;
    // Keeps the backend occupied long enough for a second, unserialized call to be noticed;
    // without the pause two calls could pass one after the other by luck.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The call is checked out before the failures below are thrown. Otherwise a CRASH request
    // would leave the count at 1 and the next call on the cached backend would look like an
    // overlap.
    fake.active.fetch_sub(1);
    const std::string type =
        request.child("RequestType") ? request.child("RequestType")->text().value_or("") : "";
    // Three exception types for the three ways a fault gets its code: an XMLAError brings its own
    // ("11" here), while the runtime_error and the HttpError both end as "13". An absent, empty or
    // other RequestType falls through to the rowset.
    if (type == "UNSUPPORTED") throw xmla::XMLAError("Unsupported Discover request " + type, "11");
    if (type == "CRASH") throw std::runtime_error("backend failed");
    if (type == "KNOWN") throw vexa::util::HttpError(404, "Model not found");
    // The key in the row shows which backend answered, and the Cyrillic caption makes the answer
    // contain text that has to be written as character references.
    return xmla::nested(
        {{.name = "DiscoverResponse",
          .namespaces = {{"", "urn:schemas-microsoft-com:xml-analysis"}}},
         {.name = "return"}},
        xmla::rowset_response(
            std::nullopt, {{{"KEY", backend.model_key()}, {"CAPTION", std::string("Данные")}}}));
}

// Reports the format the endpoint derived from the request instead of running the statement.
// Unlike fake_discover it adds no response wrapper, so the rowset's root element stands directly
// under Body, where the format test looks for it.
xmla::ContentPtr fake_execute(const vexa::xml::Element&, xmla::XMLABackend& backend,
                              vexa::models::MDFormat format) {
    return xmla::rowset_response(
        std::nullopt,
        {{{"FORMAT",
           std::string(format == vexa::models::MDFormat::Tabular ? "Tabular" : "Multidimensional")},
          {"KEY", backend.model_key()}}});
}

// An engine that forwards XMLA: it answers the action and the body; the connection key
// "remote-fault" answers a remote fault, "remote-silent" nothing, and the body "FAIL" makes the
// exchange fail.
class ForwardingEngine : public vexa::core::Connection {
  public:
    using Connection::Connection;
    // The body is tested first, so "FAIL" throws whatever the connection key is.
    std::optional<std::string> request(const std::optional<std::string>& action,
                                       const std::string& body) override {
        if (body == "FAIL") throw std::runtime_error("Connection refused");
        if (key() == "remote-silent") return std::nullopt;
        if (key() == "remote-fault") return "<soap:Fault>remote</soap:Fault>";
        // "(none)" keeps a missing action apart from an empty one, which would print as "action=
        // body=".
        return "action=" + action.value_or("(none)") + " body=" + body;
    }
};

// olap_backend is the name under which the backend factory is looked up. An empty name marks an
// engine without OLAP; a name nobody registered is accepted here and fails when a request needs
// the backend.
vexa::core::EngineClass engine_class(std::string name, std::string olap_backend) {
    vexa::core::EngineClass engine;
    // Has to come before the next line, which moves name away.
    engine.class_name = "EngineConnection" + name;
    engine.name = std::move(name);
    engine.olap_backend = std::move(olap_backend);
    engine.kind = vexa::models::ConnectionKind::xmla;
    return engine;
}

// The header is inserted as given, so the caller passes a whole soap:Header element; the default
// leaves the envelope without one.
std::string envelope(const std::string& body, const std::string& header = "") {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" + header +
           "<soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// The type is inserted without escaping. The external entity test relies on this to place the
// reference "&xxe;" inside RequestType.
std::string discover(const std::string& type = "MDSCHEMA_CUBES") {
    return "<Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><RequestType>" + type +
           "</RequestType><Restrictions/><Properties/></Discover>";
}

struct Fault {
    std::string code;
    std::string text;
    friend bool operator==(const Fault&, const Fault&) = default;
};
// Lets gtest print a mismatch as code and text; without it a failed comparison would show the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Fault& f) {
    return out << f.code << " " << f.text;
}

class XmlaEndpointTest : public vexa::test::ConnectionTest {
  protected:
    // The base class goes first because store_connection needs its test installation, and the
    // server comes last, when the engines, connections and handlers that requests use are in
    // place. This runs before each test, so the same names are registered repeatedly when several
    // tests share a process.
    void SetUp() override {
        ConnectionTest::SetUp();
        xmla::register_xmla_backend(
            {.name = "fakecube", .class_name = "FakeBackend", .make = make_fake});
        // The backend of the /xmla/local route. Its keys need no stored connection, so tests can
        // use names such as "slow-a" or "broken-model" straight away.
        xmla::register_xmla_backend(
            {.name = "vaz", .class_name = "FakeVAZBackend", .make = make_fake});
        xmla::set_discover_handler(fake_discover);
        xmla::set_execute_handler(fake_execute);
        auto& engines = vexa::core::engine_registry();
        // Three outcomes for /xmla/connection: "fakecube" resolves to make_fake, the empty name is
        // refused with code 400, and "nosuchcube" matches no registered backend and gives code 13.
        engines.register_engine(engine_class("olapfake", "fakecube"));
        engines.register_engine(engine_class("plainfake", ""));
        engines.register_engine(engine_class("lostcube", "nosuchcube"));
        // The one engine here with a factory for a class that forwards XMLA. Its connections serve
        // the pass-through tests, while "plain" shows what happens when an engine does not
        // forward.
        vexa::core::EngineClass forwarding = engine_class("forwardfake", "");
        forwarding.factory = vexa::core::engine_factory<ForwardingEngine>();
        engines.register_engine(forwarding);
        store_connection("cube1", "olapfake", Json::object());
        store_connection("cube2", "olapfake", Json::object());
        store_connection("plain", "plainfake", Json::object());
        store_connection("lost", "lostcube", Json::object());
        store_connection("remote", "forwardfake", Json::object());
        store_connection("remote-fault", "forwardfake", Json::object());
        store_connection("remote-silent", "forwardfake", Json::object());
        // The caches and counters belong to the process, not to the fixture. A backend left by an
        // earlier test would be served without a build and upset the expected g_builds.
        xmla::conn_backend_cache().clear();
        xmla::vaz_backend_cache().clear();
        g_builds = 0;
        g_overlaps = 0;

        api_ = vexa::app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = vexa::app::middleware_hooks()});
        api_->include(xmla::router());
        api_->include(xmla::proxy_router());
        server_ =
            std::make_unique<vexa::http::Server>(vexa::http::ServerOptions{}, api_->handler());
    }
    // The server goes first, so that no request can put a backend back into the caches or use the
    // test installation while they are being taken down.
    void TearDown() override {
        server_.reset();
        xmla::conn_backend_cache().clear();
        xmla::vaz_backend_cache().clear();
        ConnectionTest::TearDown();
    }

    // Each call uses a client of its own. Tests that care about several requests on one client
    // create it themselves.
    TestClient::Answer post(const std::string& target, const std::string& body,
                            const TestClient::Fields& fields = {}) {
        TestClient client(server_->port());
        return client.request("POST", target, body, fields);
    }

    // The answer of an XMLA request, checked to be 200 text/xml and parsed.
    vexa::xml::Document xmla_answer(const std::string& target, const std::string& body) {
        const TestClient::Answer answer = post(target, body);
        EXPECT_EQ(answer.status(), 200) << target;
        EXPECT_EQ(answer.header("Content-Type"), "text/xml; charset=utf-8") << target;
        const std::string& text = answer.message.body();
        // The answer has to be plain ASCII. Anything beyond it, such as the Cyrillic messages,
        // must arrive as a character reference like &#1044;.
        for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 128U) << target;
        return vexa::xml::parse_document(text);
    }

    // Gives nullopt when the Body holds no Fault. For a fault it also checks that the ErrorCode
    // attribute in the detail repeats the faultcode, so every test that reads a fault this way
    // covers both places.
    static std::optional<Fault> fault_of(const vexa::xml::Document& doc) {
        const auto fault = doc.root()->child("Body")->child("Fault");
        if (!fault) return std::nullopt;
        const auto error = fault->child("detail")->child("Error");
        EXPECT_EQ(error->attribute("ErrorCode"), fault->child("faultcode")->text());
        return Fault{fault->child("faultcode")->text().value_or(""),
                     fault->child("faultstring")->text().value_or("")};
    }

    // An answer that is no fault comes back as "(none)", which makes the caller's comparison fail
    // with a readable value instead of throwing. The Header check holds for all faults read here,
    // even when the request asked for a session.
    Fault fault(const std::string& target, const std::string& body) {
        const vexa::xml::Document doc = xmla_answer(target, body);
        EXPECT_FALSE(doc.root()->child("Header")) << target;
        return fault_of(doc).value_or(Fault{"(none)", ""});
    }

    std::unique_ptr<vexa::http::Api> api_;
    std::unique_ptr<vexa::http::Server> server_;
};

TEST_F(XmlaEndpointTest, FailuresBecomeFaultsWithTheirCodes) {
    // "nokey" is tried with Discover and with Alter: both give the missing connection's text, so
    // the connection is resolved before the request type is judged. Sent to cube1, Alter also gets
    // code 404 but its own text, which is why code and text are compared together. The HttpError
    // loses its status as a code and keeps it in the text, as "404: Model not found" under code
    // 13.
    const struct {
        const char* target;
        std::string body;
        Fault expected;
    } cases[] = {
        {"/xmla/connection/nokey", envelope(discover()), {"404", "Соединение не найдено"}},
        {"/xmla/connection/nokey", envelope("<Alter/>"), {"404", "Соединение не найдено"}},
        {"/xmla/connection/plain",
         envelope(discover()),
         {"400", "Соединение не поддерживает OLAP"}},
        {"/xmla/local/broken-model",
         envelope(discover()),
         {"400", "Модель не найдена broken-model"}},
        {"/xmla/connection/cube1",
         envelope(discover("UNSUPPORTED")),
         {"11", "Unsupported Discover request UNSUPPORTED"}},
        {"/xmla/connection/cube1",
         envelope("<Alter xmlns=\"urn:x\"/>"),
         {"404", "Не поддерживаемый тип запроса Alter"}},
        {"/xmla/connection/cube1", envelope(discover("CRASH")), {"13", "backend failed"}},
        {"/xmla/connection/cube1", envelope(discover("KNOWN")), {"13", "404: Model not found"}},
        {"/xmla/connection/lost",
         envelope(discover()),
         {"13", "No OLAP backend is registered under the name 'nosuchcube'"}},
        {"/xmla/connection/cube1",
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
         {"13", "The SOAP envelope has no Body"}},
        {"/xmla/connection/cube1", envelope(""), {"13", "The SOAP Body holds no request"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault(c.target, c.body), c.expected) << c.target << " " << c.body;

    // "cube" is not a known route type. The answer is still a SOAP fault with HTTP status 200,
    // because fault() goes through xmla_answer, which checks for that.
    const Fault route = fault("/xmla/cube/cube1", envelope(discover()));
    EXPECT_EQ(route.code, "13");
    EXPECT_NE(route.text.find("route_type"), std::string::npos) << route.text;
    // A failed build stores nothing; an unsupported request still cached its backend.
    EXPECT_EQ(xmla::vaz_backend_cache().size(), 0U);
    EXPECT_TRUE(xmla::conn_backend_cache().find("cube1"));
    EXPECT_FALSE(xmla::conn_backend_cache().find("nokey"));
}

TEST_F(XmlaEndpointTest, BodiesThatDoNotParseGetFaultThree) {
    // The 300 elements are all closed again, so the nesting depth is the one thing wrong with this
    // body.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<a>";
    for (int i = 0; i < 300; ++i) deep += "</a>";
    // A body of about 1 MB that would cost libxml2 half a minute of CPU.
    std::string crowded = "<Envelope><Body><Discover";
    // The names a0 to a99999 are all different, so the body cannot fail for a duplicate attribute.
    // The digits add up to 488,890 characters and the rest of each attribute takes 6, which makes
    // 1,088,890 bytes.
    for (int i = 0; i < 100000; ++i) crowded += " a" + std::to_string(i) + "=\"1\"";
    crowded += "/></Body></Envelope>";
    const struct {
        const char* name;
        std::string body;
        std::string part;  // what the fault text holds after "Error parsing query <string>:1:"
    } cases[] = {
        {"plain text", "abc",
         "1:FATAL:PARSER:ERR_DOCUMENT_EMPTY: Start tag expected, '<' not found"},
        {"mismatched tags", "<a></b>", ":FATAL:PARSER:ERR_TAG_NAME_MISMATCH: "},
        {"empty body", "", "Document is empty"},
        {"undeclared prefix", "<x:a/>", ":ERROR:NAMESPACE:NS_ERR_UNDEFINED_NAMESPACE: "},
        {"300 nested elements", deep, "depth"},
        // SOAP forbids a document type declaration; its entities would never be expanded.
        {"entity in a namespace",
         R"(<!DOCTYPE e [<!ENTITY x "y">]><e:Envelope xmlns:e="urn:&x;">)"
         R"(<e:Body><Discover/></e:Body></e:Envelope>)",
         "1:FATAL:PARSER:ERR_NOT_STANDALONE: A SOAP message must not contain a document type "
         "declaration"},
        {"empty document type", "<!DOCTYPE Envelope>" + envelope(discover()),
         "1:FATAL:PARSER:ERR_NOT_STANDALONE: "},
        {"100,000 attributes", crowded,
         "1:FATAL:PARSER:ERR_INTERNAL_ERROR: Excessive number of attributes"},
    };
    // All the bodies go to cube1, a connection that works, so code 3 can come only from reading
    // the body. Where the expected part starts with a colon or a bare word, the column or the
    // whole position is left open.
    for (const auto& c : cases) {
        const Fault f = fault("/xmla/connection/cube1", c.body);
        EXPECT_EQ(f.code, "3") << c.name;
        EXPECT_TRUE(f.text.starts_with("Error parsing query <string>:1:"))
            << c.name << ": " << f.text;
        EXPECT_NE(f.text.find(c.part), std::string::npos) << c.name << ": " << f.text;
        // libxml2 ends its own messages with a line break, which must not reach the fault text.
        EXPECT_EQ(f.text.find('\n'), std::string::npos) << c.name;
    }
    // One case in full, to fix the layout of the text: source, line, column, level, domain, error
    // name and message, separated by colons, with nothing after the message.
    EXPECT_EQ(fault("/xmla/connection/cube1", "abc").text,
              "Error parsing query <string>:1:1:FATAL:PARSER:ERR_DOCUMENT_EMPTY: Start tag "
              "expected, '<' not found");
    // Nothing was parsed far enough to select a backend.
    EXPECT_EQ(g_builds, 0);
}

TEST_F(XmlaEndpointTest, SessionsAreMintedOnlyForBeginSession) {
    const std::string begin =
        "<soap:Header><BeginSession "
        "xmlns=\"urn:schemas-microsoft-com:xml-analysis\"/></soap:Header>";
    std::vector<std::string> ids;
    // Two identical requests, so that the ids can be compared: each BeginSession must get a new
    // one.
    for (int i = 0; i < 2; ++i) {
        const vexa::xml::Document doc =
            xmla_answer("/xmla/connection/cube1", envelope(discover(), begin));
        const auto session = doc.root()->child("Header")->child("Session");
        // Stops the test here if there is no session, since the lines below dereference it.
        ASSERT_TRUE(session);
        EXPECT_EQ(session->namespace_uri(), "urn:schemas-microsoft-com:xml-analysis");
        ids.push_back(session->attribute("SessionId").value_or(""));
        EXPECT_EQ(ids.back().size(), 36U);
    }
    EXPECT_NE(ids[0], ids[1]);
    // An id the server never issued and the end of an unknown session are both accepted silently:
    // the Discover is answered as usual and no Header is returned.
    const std::string others[] = {
        "<soap:Header><Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" "
        "SessionId=\"never-issued\"/></soap:Header>",
        "<soap:Header><EndSession xmlns=\"urn:schemas-microsoft-com:xml-analysis\" "
        "SessionId=\"x\"/></soap:Header>",
    };
    for (const std::string& header : others) {
        const vexa::xml::Document doc =
            xmla_answer("/xmla/connection/cube1", envelope(discover(), header));
        EXPECT_FALSE(doc.root()->child("Header")) << header;
        EXPECT_TRUE(doc.root()->child("Body")->child("DiscoverResponse")) << header;
    }
    // A failed request that began a session gets a fault without a Header.
    EXPECT_EQ(fault("/xmla/connection/nokey", envelope(discover(), begin)).code, "404");
}

TEST_F(XmlaEndpointTest, ExecuteGetsTheStatementFormatOfTheFirstFormatElement) {
    // Sends an Execute with the given properties after its Command and returns the format that
    // fake_execute reports. The empty string leaves Properties out altogether.
    const auto format_of = [&](const std::string& properties) {
        const std::string body = envelope(
            "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>"
            "<![CDATA[SELECT 1]]></Statement></Command>" +
            properties + "</Execute>");
        const vexa::xml::Document doc = xmla_answer("/xmla/local/model-a", body);
        const auto row = doc.root()->child("Body")->child("root")->child("row");
        return row ? row->child("FORMAT")->text().value_or("") : "(fault)";
    };
    // Tabular is recognised in any letter case; another value, an empty element or no element at
    // all means Multidimensional. In the last case the x:Format, in a foreign namespace and two
    // levels deep, comes first in document order, so its "tabular" wins over the plain Format
    // after it.
    const std::pair<std::string, const char*> cases[] = {
        {"<Properties><PropertyList><Format>Tabular</Format></PropertyList></Properties>",
         "Tabular"},
        {"<Properties><PropertyList><Format>tabular</Format></PropertyList></Properties>",
         "Tabular"},
        {"<Properties><PropertyList><Format>TaBuLaR</Format></PropertyList></Properties>",
         "Tabular"},
        {"<Properties><PropertyList><Format>Multidimensional</Format></PropertyList></Properties>",
         "Multidimensional"},
        {"<Properties><PropertyList><Format>Native</Format></PropertyList></Properties>",
         "Multidimensional"},
        {"<Properties><PropertyList><Format/></PropertyList></Properties>", "Multidimensional"},
        {"", "Multidimensional"},
        {"<Properties><a><b><x:Format xmlns:x=\"urn:y\">tabular</x:Format></b></a>"
         "<Format>Multidimensional</Format></Properties>",
         "Tabular"},
    };
    for (const auto& [properties, expected] : cases)
        EXPECT_EQ(format_of(properties), expected) << properties;
}

TEST_F(XmlaEndpointTest, AnswersStreamTheHandlersContentInsideTheEnvelope) {
    const TestClient::Answer answer = post("/xmla/connection/cube1", envelope(discover()));
    EXPECT_EQ(answer.status(), 200);
    // The handler's content starts at the depth of the Body and goes on indenting by two spaces a
    // level, so envelope and content read as one document, without an XML declaration. The
    // caption's first letter is U+0414, hence &#1044;.
    EXPECT_EQ(answer.message.body(),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Body>\n"
              "    <DiscoverResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
              "      <return>\n"
              "        <root xmlns=\"urn:schemas-microsoft-com:xml-analysis:rowset\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:msxmla=\"http://schemas.microsoft.com/analysisservices/2003/xmla\">\n"
              "          <row>\n"
              "            <KEY>cube1</KEY>\n"
              "            <CAPTION>&#1044;&#1072;&#1085;&#1085;&#1099;&#1077;</CAPTION>\n"
              "          </row>\n"
              "        </root>\n"
              "      </return>\n"
              "    </DiscoverResponse>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
}

TEST_F(XmlaEndpointTest, CachesAreKeptPerRouteTypeAndDroppedOneKeyAtATime) {
    (void)xmla_answer("/xmla/connection/cube1", envelope(discover()));
    (void)xmla_answer("/xmla/local/cube1", envelope(discover()));
    (void)xmla_answer("/xmla/connection/cube1", envelope(discover()));
    // Three requests, two builds: the same key is cached once for the connection route and once
    // for the local one, and the third request finds the first entry.
    EXPECT_EQ(g_builds, 2);
    const auto conn_backend = xmla::conn_backend_cache().find("cube1");
    xmla::invalidate_cache("cube1", xmla::XMLARouteType::local);
    // Dropping a key that was never cached must be harmless.
    xmla::invalidate_cache("never-cached", xmla::XMLARouteType::local);
    EXPECT_FALSE(xmla::vaz_backend_cache().find("cube1"));
    // Comparing the backends themselves, and not just their presence, shows that the connection
    // entry survived and was not rebuilt.
    EXPECT_EQ(xmla::conn_backend_cache().find("cube1"), conn_backend);
    (void)xmla_answer("/xmla/local/cube1", envelope(discover()));
    // The third build is the local backend dropped above.
    EXPECT_EQ(g_builds, 3);
    // A connection deleted after its backend was cached is still served.
    vexa::state_db()->exec("DELETE FROM connections WHERE connection_key = 'cube1'");
    EXPECT_FALSE(fault_of(xmla_answer("/xmla/connection/cube1", envelope(discover()))));
    EXPECT_EQ(g_builds, 3);
}

// 16 threads send 20 requests each, half to cube2, which stays cached, and half to slow-a, whose
// entry keeps disappearing. This covers both crowding on one long-lived backend and rebuilding
// while others wait.
TEST_F(XmlaEndpointTest, ConcurrentRequestsNeverOverlapOnOneBackend) {
    std::atomic<int> faults{0};
    std::atomic<bool> stop{false};
    // Drops the local entries about every 2 ms while a build of slow-a takes 50 ms, so entries
    // vanish during builds and during calls. A request holding a dropped backend must still finish
    // normally.
    std::thread invalidator([&] {
        while (!stop) {
            xmla::invalidate_cache("slow-a", xmla::XMLARouteType::local);
            xmla::vaz_backend_cache().clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop changes it while the threads are running;
        // everything else is shared by reference.
        threads.emplace_back([&, t] {
            TestClient client(server_->port());
            const std::string target = t % 2 ? "/xmla/connection/cube2" : "/xmla/local/slow-a";
            for (int i = 0; i < 20; ++i) {
                const TestClient::Answer answer =
                    client.request("POST", target, envelope(discover()));
                // Faults also arrive with status 200, so the status alone proves nothing; the KEY
                // element appears only in a real Discover answer.
                if (answer.status() != 200 ||
                    answer.message.body().find("<KEY>") == std::string::npos) {
                    ++faults;
                }
            }
        });
    }
    // The workers are joined before stop is set, so that invalidation goes on for as long as
    // requests are running. Both joins precede the reading of the counters.
    for (std::thread& thread : threads) thread.join();
    stop = true;
    invalidator.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(g_overlaps, 0);
}

TEST_F(XmlaEndpointTest, AnExternalEntityFetchesNothing) {
    boost::asio::io_context ioc;
    // Port 0 lets the system choose a free port. The listener queues incoming connections from
    // here on, so an attempt made while a request is being handled is still there for the accept
    // at the end.
    boost::asio::ip::tcp::acceptor listener(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    // Without this the accept below would wait for ever in the good case, where nobody connects.
    listener.non_blocking(true);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/x";
    // First route to the address: an entity declared as external and actually referenced from
    // RequestType. The fault's text does not matter here.
    const std::string body = "<!DOCTYPE soap:Envelope [<!ENTITY xxe SYSTEM \"" + url + "\">]>" +
                             envelope(discover("&xxe;"));
    (void)fault("/xmla/connection/cube1", body);
    // Second route: the document type itself points to the address, with no entity involved.
    const std::string external_dtd =
        "<!DOCTYPE soap:Envelope SYSTEM \"" + url + "\">" + envelope(discover());
    (void)xmla_answer("/xmla/connection/cube1", external_dtd);
    boost::asio::ip::tcp::socket peer(ioc);
    boost::system::error_code ec;
    listener.accept(peer, ec);
    // would_block means that the queue was empty after both requests had been answered, so neither
    // made a connection.
    EXPECT_EQ(ec, boost::asio::error::would_block) << "the parser connected to " << url;
}

TEST_F(XmlaEndpointTest, HugeBodyGetsTheSizeFaultAndTheConnectionGoesOn) {
    TestClient client(server_->port());
    // 100u << 20 is 100 * 1,048,576 = 104,857,600 bytes, the number the fault text repeats.
    const std::string huge(100u << 20, 'x');
    // The oversized body is answered like other unreadable ones, with status 200 and code 3. Its
    // text names no line or column, unlike a parser error.
    const TestClient::Answer answer = client.request("POST", "/xmla/connection/cube1", huge);
    EXPECT_EQ(answer.status(), 200);
    const Fault f = fault_of(vexa::xml::parse_document(answer.message.body())).value();
    EXPECT_EQ(f, (Fault{"3", "Error parsing query request body too large: 104857600 bytes"}));
    // Sent through the same client, so it would fail if the server had dropped the connection or
    // left part of the large body unread.
    const TestClient::Answer next =
        client.request("POST", "/xmla/connection/cube1", envelope(discover()));
    EXPECT_EQ(next.status(), 200);
    EXPECT_NE(next.message.body().find("<KEY>cube1</KEY>"), std::string::npos);
}

TEST_F(XmlaEndpointTest, PassThroughForwardsBodyAndActionUnchanged) {
    // "<Envelope/>" has no Body and would be a fault on the /xmla routes. Here it reaches the
    // engine as it is, so the pass-through does not demand a complete SOAP message.
    const TestClient::Answer with_action =
        post("/xmla_proxy/remote", "<Envelope/>",
             {{"SOAPAction", "urn:schemas-microsoft-com:xml-analysis:Discover"}});
    EXPECT_EQ(with_action.status(), 200);
    EXPECT_EQ(with_action.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(with_action.message.body(),
              "action=urn:schemas-microsoft-com:xml-analysis:Discover body=<Envelope/>");
    // Without the header the engine receives no action at all, not an empty one.
    EXPECT_EQ(post("/xmla_proxy/remote", "<Envelope/>").message.body(),
              "action=(none) body=<Envelope/>");

    // A remote fault comes back unchanged, with status 200; an engine that answers nothing
    // gives an empty body.
    EXPECT_EQ(post("/xmla_proxy/remote-fault", "<Envelope/>").message.body(),
              "<soap:Fault>remote</soap:Fault>");
    const TestClient::Answer empty = post("/xmla_proxy/remote-silent", "<Envelope/>");
    EXPECT_EQ(empty.status(), 200);
    EXPECT_EQ(empty.message.body(), "");

    // Nothing is cached: a connection deleted between two requests is missed by the second.
    vexa::state_db()->exec("DELETE FROM connections WHERE connection_key = 'remote'");
    const TestClient::Answer gone = post("/xmla_proxy/remote", "<Envelope/>");
    EXPECT_EQ(fault_of(vexa::xml::parse_document(gone.message.body())).value_or(Fault{}).code, "3");
}

TEST_F(XmlaEndpointTest, PassThroughFaultsOnlyForTheForwarding) {
    // Returns an empty Fault when the answer holds none, which then fails the comparison with code
    // "3".
    const auto proxy_fault = [&](const std::string& key, const std::string& body) {
        const TestClient::Answer answer = post("/xmla_proxy/" + key, body);
        EXPECT_EQ(answer.status(), 200) << key;
        return fault_of(vexa::xml::parse_document(answer.message.body())).value_or(Fault{});
    };
    // Failures of the pass-through share code 3, whether the engine cannot forward, the exchange
    // fails or the connection is missing. The /xmla route answers the same missing key with 404.
    EXPECT_EQ(proxy_fault("plain", "<Envelope/>"),
              (Fault{"3", "Connection does not forward XMLA requests"}));
    EXPECT_EQ(proxy_fault("remote", "FAIL"), (Fault{"3", "Connection refused"}));
    EXPECT_EQ(proxy_fault("nokey", "<Envelope/>").code, "3");

    // The byte 0xFF cannot occur in UTF-8. This failure is not turned into a SOAP fault: it comes
    // back as status 500 with a JSON body naming the error type.
    const TestClient::Answer not_utf8 = post("/xmla_proxy/remote", "<a>\xff</a>");
    EXPECT_EQ(not_utf8.status(), 500);
    const Json body = Json::parse(not_utf8.message.body());
    EXPECT_EQ(body["type"], "UnicodeDecodeError");
}

// The lower-case "proxy-authorization" shows that names are matched without regard to case. The
// whole value is replaced, scheme included, while the names keep their spelling and order; headers
// not on the list are logged as they are.
TEST(XmlaProxyLog, SecretHeadersAreMasked) {
    vexa::http::Headers headers;
    headers.add("Authorization", "Basic YWxpY2U6czNjcmV0");
    headers.add("proxy-authorization", "Basic eA==");
    headers.add("Cookie", "sid=1");
    headers.add("SOAPAction", "Discover");
    EXPECT_EQ(xmla::logged_headers(headers),
              Json::parse(R"([["Authorization","***"],["proxy-authorization","***"],)"
                          R"(["Cookie","***"],["SOAPAction","Discover"]])"));
}

}  // namespace
