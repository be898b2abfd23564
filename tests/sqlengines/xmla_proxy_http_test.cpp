// The XMLA client engines over HTTP against peers on loopback: the exact request a recorder sees
// (the SOAPAction of each caller, the credentials, the body's bytes, the catalogs' envelope), the
// answers as the engine reads them (declared encodings, bytes that are not UTF-8, compression,
// error statuses, Faults, empty and cut-off answers, the cap), and the transport's failures as
// the pass-through and the connection check report them, served in process.

#include "sqlengines/xmla_proxy_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/connection.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "core/engine_registry.hpp"
#include "http/server.hpp"
#include "http/test_client.hpp"
#include "state_database.hpp"
#include "support/connection_env.hpp"
#include "support/gzip.hpp"
#include "support/http_peer.hpp"
#include "support/loopback_port.hpp"
#include "support/raw_http_recorder.hpp"
#include "util/base64.hpp"
#include "util/json_writer.hpp"
#include "xml/document.hpp"
#include "xmla/proxy.hpp"

namespace vexa::sqlengines {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using test::HttpPeer;
using test::RawHttpRecorder;
using test::TestClient;
using namespace std::chrono_literals;

// A DBSCHEMA_CATALOGS answer naming `names` (each a CATALOG_NAME in the rowset namespace).
std::string catalogs_answer(const std::vector<std::string>& names) {
    // Names go into the markup unescaped, so they must hold no XML special characters. An empty
    // name still yields a row, with an empty CATALOG_NAME.
    std::string rows;
    for (const std::string& name : names)
        rows += "<row><CATALOG_NAME>" + name + "</CATALOG_NAME></row>";
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<DiscoverResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><return>"
           "<root xmlns=\"urn:schemas-microsoft-com:xml-analysis:rowset\">" +
           rows + "</root></return></DiscoverResponse></soap:Body></soap:Envelope>";
}

std::string fault_answer(const std::string& code, const std::string& text) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<soap:Fault><faultcode>" +
           code + "</faultcode><faultstring>" + text +
           "</faultstring></soap:Fault></soap:Body></soap:Envelope>";
}

// Fixture that runs the real routers in process: tests either build an engine directly with
// engine() and call it, or store a connection and go through server_ with proxy() and check(). The
// far end is whatever peer or recorder each test starts itself.
class XmlaHttpEngine : public test::ConnectionTest {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        register_xmla_proxy_http();
        // The limits are shared by all engines of the process, and two tests change them; this
        // copy lets TearDown put them back for the tests that follow.
        saved_limits_ = xmla_proxy_http_limits();
        api_ = app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
        api_->include(api::connection::router());
        api_->include(xmla::proxy_router());
        // The server takes its handler from api_, so it is made last, once both routers are
        // included.
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, api_->handler());
    }
    void TearDown() override {
        // The server goes first, so that no request is being served while the limits are put back
        // and the base fixture takes its state down.
        server_.reset();
        set_xmla_proxy_http_limits(saved_limits_);
        ConnectionTest::TearDown();
    }

    // Gives null for a name that is not registered. The callers dereference the result at once, so
    // they may only pass names that register_xmla_proxy_http() has added.
    static std::shared_ptr<const core::EngineClass> engine_class(const std::string& name) {
        const auto& engines = core::engine_registry().engines();
        const auto it = engines.find(name);
        return it == engines.end() ? nullptr : it->second;
    }
    static std::shared_ptr<EngineConnectionXMLAProxyHTTP> engine(const std::string& host,
                                                                 core::AuthItem auth = std::nullopt,
                                                                 bool debug = false) {
        Json options = {{"host", host}};
        // The option is set only when asked for; otherwise it is left out of the options
        // altogether, so that the engine's own default applies.
        if (debug) options["debug_content"] = true;
        return test::build_engine<EngineConnectionXMLAProxyHTTP>(*engine_class("ssas_http"),
                                                                 options, std::move(auth));
    }

    TestClient::Answer proxy(const std::string& key, const std::string& body,
                             const std::string& action = "Execute") {
        TestClient client(server_->port());
        return client.request("POST", "/xmla_proxy/" + key, body,
                              {{"SOAPAction", action}, {"Content-Type", "text/xml"}});
    }
    TestClient::Answer check(const std::string& key) {
        TestClient client(server_->port());
        return client.request("GET", "/connection/check?connection_key=" + key);
    }
    // The code and text of the Fault of a pass-through answer.
    static std::pair<std::string, std::string> fault_of(const TestClient::Answer& answer) {
        const xml::Document doc = xml::parse_document(answer.message.body());
        const auto fault = doc.root()->child("Body")->child("Fault");
        // Without a Fault the whole answer takes the place of the text, so a failed comparison
        // prints what really came back.
        if (!fault) return {"(none)", answer.message.body()};
        return {fault->child("faultcode")->text().value_or(""),
                fault->child("faultstring")->text().value_or("")};
    }

    net::HttpOptions saved_limits_;
    // Declared before server_, so that it is destroyed after the server that uses its handler.
    std::unique_ptr<http::Api> api_;
    std::unique_ptr<http::Server> server_;
};

TEST_F(XmlaHttpEngine, TheRecorderSeesTheRequestOfEachCaller) {
    // The recorder gives this one answer to every request, whatever it asks. The plain calls
    // ignore it; get_catalogs() at the end of the test reads "Sales" from it.
    const RawHttpRecorder recorder(catalogs_answer({"Sales"}));
    const std::string url = recorder.url("/olap/msmdpump.dll?x=1");
    // The action as each caller gives it: none (a client without SOAPAction), empty, quoted
    // (the catalogs' Discover), bare (a saved MDX query).
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> actions = {
        {std::nullopt, std::nullopt},
        {"", "soapaction:"},
        {"\"urn:schemas-microsoft-com:xml-analysis:Discover\"",
         "soapaction: \"urn:schemas-microsoft-com:xml-analysis:Discover\""},
        {"Execute", "soapaction: Execute"},
    };
    const auto none = engine(url, test::login_item("", "", "none"));
    for (const auto& [action, line] : actions) (void)none->request(action, "<Execute/>");
    // Requests are kept in order of arrival, so seen[0] to seen[3] belong to the four actions and
    // later requests are appended after them. The indexes further down rely on this order.
    std::vector<std::string> seen = recorder.requests();
    ASSERT_EQ(seen.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(seen[i]);
        std::vector<std::string> head = RawHttpRecorder::head_lines(seen[i]);
        ASSERT_FALSE(head.empty());
        EXPECT_EQ(head[0], "POST /olap/msmdpump.dll?x=1 HTTP/1.1");
        std::vector<std::string> ours;
        // Only the fields the engine sets are compared; others, such as Host, are passed over. The
        // prefixes are case-sensitive, so a "Content-Type" would not be collected and the
        // comparison would miss a line. Authorization is collected although none is expected, so
        // that credentials sent for a login of type "none" fail the test.
        for (const std::string& field : head) {
            if (field.starts_with("content-type") || field.starts_with("x-transport") ||
                field.starts_with("soapaction") || field.starts_with("Authorization"))
                ours.push_back(field);
        }
        std::vector<std::string> expected = {"content-type: text/xml",
                                             "x-transport-caps-negotiation-flags: 0, 0, 0, 0, 0"};
        // An absent action adds no line at all, while an empty one adds "soapaction:" without a
        // value; the two must stay distinct.
        if (actions[i].second) expected.push_back(*actions[i].second);
        EXPECT_EQ(ours, expected);
        EXPECT_EQ(RawHttpRecorder::body_of(seen[i]), "<Execute/>");
    }

    // Basic credentials as UTF-8, a missing password as empty; a text body's bytes as they are.
    const std::string cyrillic = "<Statement>SELECT [Мера] ON 0 FROM [Куб]</Statement>";
    (void)engine(url, test::login_item("анна", "пароль"))->request("Execute", cyrillic);
    models::AuthDataItem no_password = test::login_item("анна", "");
    // Removes the key itself, which differs from the empty password passed one line above: the
    // engine has to cope with a login whose content has no "password" and still encode "анна:"
    // with its colon.
    no_password.content->erase("password");
    (void)engine(url, no_password)->request("Execute", cyrillic);
    seen = recorder.requests();
    // Four actions and two logins make six requests; the asserted size covers the indexes 4 and 5
    // used next.
    ASSERT_EQ(seen.size(), actions.size() + 2);
    EXPECT_THAT(seen[4], HasSubstr("\r\nAuthorization: Basic " + util::b64encode("анна:пароль")));
    EXPECT_THAT(seen[5], HasSubstr("\r\nAuthorization: Basic " + util::b64encode("анна:")));
    EXPECT_EQ(RawHttpRecorder::body_of(seen[4]), cyrillic);

    // An action that would add header lines is refused before anything is sent.
    for (const char* bad : {"Execute\r\nX-Evil: 1", "Execute\n"}) {
        EXPECT_THROW((void)none->request(bad, "<Execute/>"), net::InvalidHeader);
    }
    // A request that had slipped out would reach the recorder on its own time, so the count is
    // taken only after a short wait; without it the check could pass too early.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.requests().size(), seen.size());

    // The catalogs' Discover: its action of 49 characters and the envelope, line by line.
    EXPECT_EQ(k_discover_action.size(), 49u);
    // The 49 characters are the 47 of the URN and the two quotes around it, which belong to the
    // value and are sent with it.
    EXPECT_EQ(none->get_catalogs(), (std::vector<std::optional<std::string>>{"Sales"}));
    const std::string discover = recorder.requests().back();
    EXPECT_THAT(
        discover,
        HasSubstr("\r\nsoapaction: \"urn:schemas-microsoft-com:xml-analysis:Discover\"\r\n"));
    // Compared as a whole, with the two-space indents and the final newline, so any change in how
    // the envelope is laid out shows here.
    EXPECT_EQ(RawHttpRecorder::body_of(discover),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "  <soap:Body>\n"
              "    <Discover xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
              "      <RequestType>DBSCHEMA_CATALOGS</RequestType>\n"
              "      <Restrictions>\n"
              "        <RestrictionList/>\n"
              "      </Restrictions>\n"
              "      <Properties>\n"
              "        <PropertyList/>\n"
              "      </Properties>\n"
              "    </Discover>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>\n");
}

TEST_F(XmlaHttpEngine, AnswersAsTheEngineReadsThem) {
    HttpPeer peer;
    // Three kinds of bytes that are not UTF-8: FF, which can never occur; E2 82, a three-byte
    // sequence without its last byte; and ED A0 80, a surrogate written as if it were a character.
    const std::string cut_bytes = "<a>\xFF|\xE2\x82|\xED\xA0\x80</a>";
    // EF BF BD is U+FFFD, the replacement character. FF becomes one, the cut sequence E2 82
    // becomes one for both its bytes, and the surrogate becomes three, one for each byte. The
    // separators between them show that valid text next to a bad byte is kept.
    const std::string replaced =
        "<a>\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</a>";
    // The empty name and the second "Sales" do not matter to the table of cases; they are there
    // for the catalog list and the pick-list checked after it.
    const std::string catalogs = catalogs_answer({"Sales", "", "HR", "Sales"});
    struct Case {
        std::string path;
        int status;
        std::optional<std::string> content_type;
        std::string body;
        bool gzipped;
        std::string text;         // what request() answers
        std::string encoding;     // the logged encoding
        std::string check_error;  // empty: check() answers ok
        Json info;                // the error's info
    };
    // The declared encoding is only logged: the text is read as UTF-8 even under windows-1251, and
    // the Cyrillic Fault survives under ISO-8859-1. For check(), a Fault wins over its status 500,
    // an error status wins over a body that is HTML, broken or empty, and "No response" is left
    // for an empty body with status 200. The "/cut" body ends after 120 characters, inside the
    // start tag of DiscoverResponse, so parsing fails.
    const std::vector<Case> cases = {
        {"/plain", 200, "text/xml", catalogs, false, catalogs, "ISO-8859-1", "", nullptr},
        {"/utf8", 200, "text/xml; charset=utf-8", catalogs, false, catalogs, "utf-8", "", nullptr},
        {"/quoted", 200, "text/xml; Charset=\"UTF-8\"", catalogs, false, catalogs, "UTF-8", "",
         nullptr},
        {"/bare", 200, std::nullopt, catalogs, false, catalogs, "None", "", nullptr},
        {"/json", 200, "application/json", catalogs, false, catalogs, "utf-8", "", nullptr},
        {"/bytes", 200, "text/xml; charset=windows-1251", cut_bytes, false, replaced,
         "windows-1251", "", nullptr},
        {"/gzip", 200, "application/octet-stream", catalogs, true, catalogs, "None", "", nullptr},
        {"/fault",
         500,
         "text/xml",
         fault_answer("3", "Куб не найден"),
         false,
         fault_answer("3", "Куб не найден"),
         "ISO-8859-1",
         "Куб не найден",
         {{"faultcode", "3"}}},
        {"/denied", 401, "text/html", "<html><body>Unauthorized</body></html>", false,
         "<html><body>Unauthorized</body></html>", "ISO-8859-1", "HTTP error status=401", nullptr},
        {"/broken", 502, "text/html", "<html><body>Bad gateway", false, "<html><body>Bad gateway",
         "ISO-8859-1", "HTTP error status=502", nullptr},
        {"/silent", 500, "text/xml", "", false, "", "ISO-8859-1", "HTTP error status=500", nullptr},
        {"/empty", 200, "text/xml", "", false, "", "ISO-8859-1", "No response", nullptr},
        {"/cut", 200, "text/xml", catalogs.substr(0, 120), false, catalogs.substr(0, 120),
         "ISO-8859-1", "Error parsing query ", nullptr},
    };
    for (const Case& c : cases) {
        // The case is captured by value because the peer is declared before the table and
        // therefore outlives it.
        peer.on(c.path, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (c.gzipped) res.set_header("Content-Encoding", "gzip");
            const std::string body = c.gzipped ? test::gzip(c.body) : c.body;
            if (c.content_type) {
                res.set_content(body, c.content_type->c_str());
            } else {
                // Reached only by a case without a content type, which is "/bare" alone; the loop
                // below sends that case to the recorder instead.
                res.body = body;
            }
        });
    }
    // An answer without a Content-Type (which the peer above would add).
    const RawHttpRecorder bare(catalogs, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto conn =
            engine(c.path == "/bare" ? bare.url("/bare") : peer.url(c.path), std::nullopt, true);
        (void)new_log_lines();
        // An error status does not make request() throw: the bodies of 401, 500 and 502 come back
        // as text like any other, and it is check() that judges them.
        EXPECT_EQ(conn->request("Execute", "<Execute/>"), c.text);
        // Two debug lines of its own: the encoding, then the text (debug_content).
        std::vector<std::string> lines = new_log_lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "DEBUG answer encoding=" + c.encoding);
        // An empty answer is held to the encoding line only; what is logged for its text is left
        // open.
        if (!c.text.empty()) {
            ASSERT_GE(lines.size(), 2u);
            // Twelve characters are the six of "DEBUG " and the first six of the text, for
            // instance "DEBUG <soap:". That tells which text was logged without fixing how much of
            // it.
            EXPECT_EQ(lines[1].substr(0, 12), "DEBUG " + c.text.substr(0, 6));
        }
        // check() sends a request of its own to the same path, so each case is asked twice, and
        // its handler has to answer both times alike.
        if (c.check_error.empty()) {
            EXPECT_EQ(conn->check(), Json({{"status", "ok"}}));
            continue;
        }
        try {
            (void)conn->check();
            ADD_FAILURE() << "check answered ok";
        } catch (const models::KnownError& error) {
            EXPECT_EQ(error.message(), c.check_error);
            // The parser's own message is matched by one part only, while the other errors must
            // carry exactly the expected info: the fault code for a Fault, null for the rest.
            if (c.check_error == "Error parsing query ") {
                EXPECT_THAT(error.info().value("error", ""), HasSubstr(":FATAL:PARSER:"));
            } else {
                EXPECT_EQ(error.info(), c.info);
            }
        }
    }

    // The catalogs in document order, an empty name as none; the pick-list once each, without it.
    const auto conn = engine(peer.url("/plain"));
    EXPECT_EQ(conn->get_catalogs(),
              (std::vector<std::optional<std::string>>{"Sales", std::nullopt, "HR", "Sales"}));
    // From "Sales", none, "HR", "Sales" the pick-list keeps "Sales" and "HR", in the order of
    // their first appearance.
    const auto update = conn->update_custom_option("catalog");
    ASSERT_TRUE(update && update->options);
    EXPECT_EQ(util::to_json(*update->options), Json({{"Sales", "Sales"}, {"HR", "HR"}}));
    // Option names are matched with their case; a name the engine has no list for gives an empty
    // optional and no exception.
    EXPECT_FALSE(conn->update_custom_option("Catalog"));
    // Without debug_content the engine writes one line of its own.
    (void)new_log_lines();
    (void)engine(peer.url("/plain"))->request(std::nullopt, "<Execute/>");
    EXPECT_EQ(new_log_lines(), std::vector<std::string>{"DEBUG answer encoding=ISO-8859-1"});

    // 50 MB come back byte for byte (of a type the peer sends as it is, at once); a compressed
    // answer past the cap is refused.
    std::string big = "<big>";
    // Each row carries the length reached so far, so no two rows are alike and a lost, repeated or
    // misplaced piece changes the comparison. The loop stops at the first length of at least 50 *
    // 1048576 = 52428800 bytes.
    while (big.size() < (50u << 20))
        big += "<r>строка данных " + std::to_string(big.size()) + "</r>";
    big += "</big>";
    peer.on("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 50 MB strings on a
    // mismatch.
    EXPECT_TRUE(engine(peer.url("/big"))->request("Execute", "<Execute/>") == big);
    // Four MiB of spaces compress to a small fraction of the 1 MiB cap set below, so the refusal
    // can only come from counting the bytes after decompression.
    const std::string bomb = test::gzip(std::string(4u << 20, ' '));
    peer.on("/bomb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    net::HttpOptions limits = xmla_proxy_http_limits();
    // Lowered only now, since the 50 MB answer above would not pass a cap of 1 MiB. The other
    // limits keep their values.
    limits.max_answer = 1u << 20;
    set_xmla_proxy_http_limits(limits);
    EXPECT_THROW((void)engine(peer.url("/bomb"))->request("Execute", "<Execute/>"),
                 net::AnswerTooLarge);
}

TEST_F(XmlaHttpEngine, PassThroughAndCheckReportTheTransport) {
    HttpPeer peer;
    peer.on("/xmla", [](const httplib::Request& req, httplib::Response& res) {
        // Any method but POST is echoed in the answer, which makes a redirect that changed the
        // method visible in the body the client gets.
        res.set_content(
            req.method == "POST" ? catalogs_answer({"Sales"}) : "<got " + req.method + "/>",
            "text/xml");
    });
    peer.on("/fault", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(fault_answer("Server", "Remote failure"), "text/xml; charset=utf-8");
    });
    peer.on("/keep", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/xmla");
    });
    peer.on("/found", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/xmla");
    });
    // One second each, so that the two listeners that never answer end their cases quickly:
    // connect_timeout ends "full" and idle_timeout ends "silent". Both are waited out twice, once
    // by the pass-through and once by the check.
    set_xmla_proxy_http_limits({.connect_timeout = 1s, .idle_timeout = 1s});

    // A remote Fault of status 500 reaches the client unchanged, with status 200; a redirect
    // 307 keeps the request, a 302 becomes a GET.
    store_connection("fault", "ssas_http", {{"host", peer.url("/fault")}});
    const TestClient::Answer forwarded = proxy("fault", "<Execute/>");
    EXPECT_EQ(forwarded.status(), 200);
    EXPECT_EQ(forwarded.message.body(), fault_answer("Server", "Remote failure"));
    store_connection("keep", "ssas_http", {{"host", peer.url("/keep")}});
    EXPECT_EQ(proxy("keep", "<Execute/>").message.body(), catalogs_answer({"Sales"}));
    // last() is the request that arrived at /xmla after the redirect, so body and action are shown
    // to survive the second hop. It has to be read before the next request to the peer.
    EXPECT_EQ(peer.last().body, "<Execute/>");
    EXPECT_EQ(peer.last().header("soapaction"), "Execute");
    store_connection("found", "ssas_http", {{"host", peer.url("/found")}});
    EXPECT_EQ(proxy("found", "<Execute/>").message.body(), "<got GET/>");

    // Each failure of the transport: a Fault "3" with its text through the pass-through, a
    // JSON error through the check.
    const test::SilentListener silent;
    // Its port stands in the gopher URL only. A listener that would notice a connection is needed
    // to prove that the scheme is refused before anything is opened.
    const test::SilentListener never_reached;
    const test::FullListener full;
    // Nobody listens on this port, so connecting is refused at once and no timeout is involved.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    struct Case {
        std::string key;
        std::string host;
        std::string type;
        std::string text;  // a part of the text
    };
    // The type is compared in the check's JSON only, since the Fault has no place for it; the text
    // has to occur in both answers.
    const std::vector<Case> cases = {
        {"refused", closed, "ConnectionError", closed},
        {"file", "file:///etc/passwd", "InvalidSchema",
         "No connection adapters were found for 'file:///etc/passwd'"},
        {"gopher", "gopher://127.0.0.1:" + std::to_string(never_reached.port()) + "/",
         "InvalidSchema", "No connection adapters"},
        {"noscheme", "127.0.0.1/xmla", "MissingSchema",
         "Invalid URL '127.0.0.1/xmla': No scheme supplied"},
        {"silent", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x", "ReadTimeout",
         "Read timed out"},
        {"full", "http://127.0.0.1:" + std::to_string(full.port()) + "/x", "ConnectTimeout",
         "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Stored under another engine name than the connections above, so the failures are shown
        // to be reported alike for a second class of the HTTP family.
        store_connection(c.key, "alpha_bi", {{"host", c.host}});
        const auto [code, text] = fault_of(proxy(c.key, "<Execute/>"));
        EXPECT_EQ(code, "3");
        EXPECT_THAT(text, HasSubstr(c.text));
        const TestClient::Answer checked = check(c.key);
        EXPECT_EQ(checked.status(), 500);
        const Json error = Json::parse(checked.message.body());
        EXPECT_EQ(error.value("type", ""), c.type) << error;
        EXPECT_THAT(error.value("detail", ""), HasSubstr(c.text.substr(0, 20)));
    }
    // The file was never read; the gopher port never reached.
    EXPECT_FALSE(never_reached.was_reached());

    // A remote Fault makes the check fail with the remote's words.
    const TestClient::Answer fault_check = check("fault");
    // A Fault is the remote's own answer and gives 400 with a KnownError, unlike the transport
    // failures above, which give 500.
    EXPECT_EQ(fault_check.status(), 400);
    EXPECT_EQ(Json::parse(fault_check.message.body()), Json({{"type", "KnownError"},
                                                             {"message", "Remote failure"},
                                                             {"info", {{"faultcode", "Server"}}}}));

    // The connection is loaded anew for each request: an edit between two is used by the second.
    const std::int64_t id = store_connection("edited", "lux_xmla", {{"host", closed}});
    EXPECT_EQ(fault_of(proxy("edited", "<Execute/>")).first, "3");
    // The row is changed directly in the database, past every route, so nothing tells the
    // application of the edit; the next request can see it only by reading the connection again.
    state_db()->exec("UPDATE connections SET custom_options = :options WHERE connection_id = :id",
                     {{"options", Json({{"host", peer.url("/xmla")}}).dump()}, {"id", id}});
    EXPECT_EQ(proxy("edited", "<Execute/>").message.body(), catalogs_answer({"Sales"}));
    EXPECT_EQ(check("edited").message.body(), R"({"status":"ok"})");
}

TEST_F(XmlaHttpEngine, NoSqlRunsAndTheBaseForwardsNothing) {
    const auto conn = engine("http://127.0.0.1:1/x");
    // Nothing has to listen at the engine's address: these calls give empty results without an
    // error, and no far end is set up for them.
    EXPECT_EQ(conn->exec("SELECT 1"), nullptr);
    models::Reporter report = conn->execute_query("SELECT 1");
    EXPECT_EQ(report.streamer, nullptr);
    EXPECT_EQ(report.error, "");
    EXPECT_TRUE(conn->get_tables(false).empty());
    EXPECT_EQ(conn->custom_options().at("debug_content"), false);

    // The base class answers nothing, so it lists no catalogs.
    const auto base = test::build(xmla_proxy_engine_class(), test::connection_params("", {}));
    EXPECT_EQ(base->request("Execute", "<Execute/>"), std::nullopt);
    auto* proxy = dynamic_cast<EngineConnectionXMLAProxy*>(base.get());
    ASSERT_NE(proxy, nullptr);
    try {
        (void)proxy->check();
        ADD_FAILURE() << "check answered ok";
    } catch (const models::KnownError& error) {
        // The absent answer of the base class ends in the same error as an empty body with status
        // 200 from a real server.
        EXPECT_EQ(error.message(), "No response");
    }

    // Each form is the caller's own: changing one changes neither the next nor the presets.
    std::vector<models::UserOption> form = engine_class("lux_xmla")->custom_option_description();
    form[0].doc = "changed";
    // call_params is an optional holding a vector, so this would leak into later forms if they
    // shared the vector and did not copy it.
    form[1].call_params->push_back("changed");
    EXPECT_EQ(engine_class("lux_xmla")->custom_option_description()[0].doc,
              "Например: http://bi.example.com/api/xmla");
    // Asked of another class on purpose: "oracle_xmla" must still name "host" alone, which shows
    // that the change did not reach a preset common to the classes.
    EXPECT_EQ(engine_class("oracle_xmla")->custom_option_description()[1].call_params,
              std::vector<std::string>{"host"});
    EXPECT_EQ(engine_class("alpha_bi")->custom_option_description()[0].doc, std::nullopt);
    EXPECT_EQ(catalog_option().call, std::nullopt);
    EXPECT_EQ(catalog_option().call_params, std::nullopt);
}

}  // namespace
}  // namespace vexa::sqlengines
