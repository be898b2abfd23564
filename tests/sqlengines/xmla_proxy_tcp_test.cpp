// The "ssas_tcp" engine against the fake Analysis Services server (a real SPNEGO acceptor over
// NTLM): the handshake's messages and their option bytes, the sealed request and answer, the
// scripted faults each to its outcome, the errors of connecting, and what the debug log holds.

#include "sqlengines/xmla_proxy_tcp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine_registry.hpp"
#include "util/known_error.hpp"
#include "net/gss.hpp"
#include "sqlengines/xmla_proxy_http.hpp"
#include "support/connection_env.hpp"
#include "support/fake_ssas.hpp"
#include "support/loopback_port.hpp"
#include "support/service_process.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "xml/document.hpp"

namespace vexa::sqlengines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using test::FakeSsas;
using namespace std::chrono_literals;

// The three bytes 01 02 ff fill one Base64 group exactly, so no padding appears. Their 6-bit
// values are 0, 16, 11 and 63, which gives "AQL/". The last value also pins the standard alphabet,
// since the URL form would write "_" there. The whole text is compared, so a change of indentation
// or of the final newline fails as well.
TEST(XmlaTcpWire, TheHandshakeEnvelopeCarriesTheTokenInBase64) {
    EXPECT_EQ(
        authenticate_envelope(std::string("\x01\x02\xff", 3)),
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
        "  <soap:Body>\n"
        "    <Authenticate xmlns=\"http://schemas.microsoft.com/analysisservices/2003/ext\">\n"
        "      <SspiHandshake>AQL/</SspiHandshake>\n"
        "    </Authenticate>\n"
        "  </soap:Body>\n"
        "</soap:Envelope>\n");
}

// The input has the signature first, the payload has it last, so the function cuts at byte 16 and
// swaps the two parts.
TEST(XmlaTcpWire, ASealedPayloadPutsTheDataBeforeTheSignature) {
    const std::string signature(16, 'S');
    // N and 16 little-endian, then the data, then the signature: 20 + N bytes.
    EXPECT_EQ(sealed_payload(signature + "data"),
              std::string("\x04\x00\x10\x00", 4) + "data" + signature);
    // 65535 is the most that the two-byte length can hold. It appears as ff ff, and the payload
    // grows to 4 + 65535 + 16 = 65555 bytes.
    const std::string largest = sealed_payload(signature + std::string(65535, 'd'));
    EXPECT_EQ(largest.size(), 20u + 65535);
    EXPECT_EQ(largest.substr(0, 4), std::string("\xff\xff\x10\x00", 4));
    // One byte more has to be refused: cut to 16 bits, 65536 would be written as length 0 and the
    // peer would misread the record.
    try {
        (void)sealed_payload(signature + std::string(65536, 'd'));
        ADD_FAILURE() << "no error";
    } catch (const XmlaTcpError& error) {
        EXPECT_STREQ(error.what(), "request too large for one sealed record: 65536 bytes");
    }
    // Five bytes cannot contain the 16-byte signature, so there is no place to cut and the input
    // is refused.
    EXPECT_THROW((void)sealed_payload("short"), XmlaTcpError);
}

// This is the reverse of sealed_payload: the data goes back behind the signature. In the first row
// the length 2 takes "da", the remaining "sig" moves to the front, and the result is "sigda".
TEST(XmlaTcpWire, AnAnswerRecordIsCutByItsDataLengthAlone) {
    // The header bytes are built with an explicit length because they contain zeros, at which a
    // plain C string would end. The text after them is a separate literal because "d" and "a" are
    // hex digits and would be read into the \x escape. The refused rows are those shorter than the
    // 4-byte header and those promising more data than follows, such as 5 bytes where "four" has
    // 4.
    const struct {
        std::string payload;
        std::optional<std::string> input;  // none: refused
    } cases[] = {
        {std::string("\x02\x00\x10\x00", 4) + "dasig", "sigda"},
        // The second length disagrees with what follows: the signature is all that follows.
        {std::string("\x02\x00\x99\x00", 4) + "dasignature", "signatureda"},
        {std::string("\x00\x00\x00\x00", 4), ""},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {std::string("\x05\x00\x10\x00", 4) + "four", std::nullopt},
        {std::string("\xff\xff\x10\x00", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        // The payloads hold unprintable bytes, so a failing row is named by its Base64 form.
        SCOPED_TRACE(util::b64encode(c.payload));
        // An empty input still counts as a value here, so the row with four zero bytes expects an
        // empty string and not an exception.
        if (c.input) {
            EXPECT_EQ(sealed_input(c.payload), *c.input);
        } else {
            EXPECT_THROW((void)sealed_input(c.payload), XmlaTcpError);
        }
    }
}

// Fixture for the tests that go through the engine registry. It makes both engines known, and it
// keeps the time limits as they were before the test so that a test may shorten them freely.
class XmlaTcpEngine : public test::ConnectionTest {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        register_xmla_proxy_http();
        register_xmla_proxy_tcp();
        saved_ = xmla_proxy_tcp_limits();
    }
    void TearDown() override {
        // The limits are set through a free function and not on an engine, so they outlive the
        // test's connections. Without this the one-second limits of the fault test would stay in
        // force for later tests in the same process.
        set_xmla_proxy_tcp_limits(saved_);
        ConnectionTest::TearDown();
    }

    // Builds a connection to the fake on the loopback address from the registered class, so each
    // test goes through the same factory and options as the registry offers. By default it logs in
    // with the user and password that the fake knows.
    static std::shared_ptr<EngineConnectionXMLAProxyTCP> engine(
        int port, core::AuthItem auth = test::login_item(FakeSsas::k_user, FakeSsas::k_password),
        Json more = Json::object()) {
        Json options = {{"host", "127.0.0.1"}, {"port", port}};
        // The update overwrites keys that are already there, so a caller can replace the host or
        // port as well as add debug flags. {"port", nullptr} turns the given port into null.
        options.update(more);
        const auto& engines = core::engine_registry().engines();
        return test::build_engine<EngineConnectionXMLAProxyTCP>(*engines.at("ssas_tcp"), options,
                                                                std::move(auth));
    }

    XmlaTcpLimits saved_;
};

TEST_F(XmlaTcpEngine, TheFormIsTheServerPresetWithTheCatalogAndThreeDebugFlags) {
    const auto& engines = core::engine_registry().engines();
    const core::EngineClass& ssas = *engines.at("ssas_tcp");
    EXPECT_EQ(ssas.class_name, "EngineConnectionSSASTCP");
    EXPECT_EQ(ssas.display_name, "Microsoft Analysis Services (TCP)");
    EXPECT_EQ(ssas.valid_auth, std::vector<std::string>{"basic"});
    const std::vector<models::UserOption> form = ssas.options();
    std::vector<std::string> names;
    for (const auto& option : form) names.push_back(option.name);
    EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "catalog", "debug_content",
                                               "debug_transport", "debug_auth"}));
    // The positions used from here on rely on the list of names checked just above: 1 is the port,
    // 2 the catalog, 5 the last debug flag. The integer type is spelled out so that the right
    // alternative of the default value is compared.
    EXPECT_EQ(form[1].default_value, models::OptionDefault(std::int64_t{2383}));
    EXPECT_EQ(form[2].call, "/connection/update_custom_option");
    EXPECT_EQ(form[2].call_params, (std::vector<std::string>{"host", "port"}));
    EXPECT_EQ(form[5].display_name, "Отладка аутентификации");
    // The shared presets stay as they were.
    EXPECT_FALSE(models::net_options()[1].default_value);
    // The form's catalog has a call and its port has a default, while the shared presets have
    // neither. A form that changed the presets in place would alter them for other engines too.
    EXPECT_FALSE(catalog_option().call);
    EXPECT_EQ(engine(1)->port(), 1);
    // A null port falls back to 2383, the same number as the form's default. Neither this line nor
    // the one before opens a connection, so the missing credential does not matter.
    EXPECT_EQ(engine(1, std::nullopt, {{"port", nullptr}})->port(), 2383);
}

TEST_F(XmlaTcpEngine, AHandshakeOfTwoRoundsThenTheSealedRequestAndItsAnswer) {
    FakeSsas fake;
    const auto conn = engine(fake.port());
    // The text is partly Cyrillic, so its length in bytes differs from its length in characters. A
    // length taken from the wrong one would break the round trip.
    const std::string body = "<Envelope>Привет, мир</Envelope>";
    EXPECT_EQ(conn->request("\"urn:schemas-microsoft-com:xml-analysis:Discover\"", body), body);
    // One option byte for each message the fake received: two for the rounds of the handshake and
    // one for the sealed request. Only the very first message of the connection object has 0.
    EXPECT_EQ(fake.options(), (std::vector<int>{0, 1, 1}));
    // The second call on the same object: all 1; the action changes nothing that travels.
    EXPECT_EQ(conn->request(std::nullopt, body), body);
    EXPECT_EQ(fake.options(), (std::vector<int>{0, 1, 1, 1, 1, 1}));
    // The fake keeps the unsealed requests in Base64. The two entries are equal although only the
    // first call passed an action, which shows that the action stays out of the message.
    EXPECT_EQ(fake.requests(),
              (std::vector<std::string>{util::b64encode(body), util::b64encode(body)}));
    // The flag belongs to the connection object and is down after the calls, which agrees with the
    // 0 appearing once in the six option bytes.
    EXPECT_FALSE(conn->first_query());
}

TEST_F(XmlaTcpEngine, AnAnswerOfManyRecordsIsJoinedBeforeItIsDecoded) {
    // Records of 7 plain bytes: the fake moves each split into a two-byte character.
    FakeSsas fake("normal", {}, 7);
    // Thirteen two-byte letters and seven ASCII characters make 33 bytes. Decoding the records one
    // at a time would meet half characters, so the comparison holds only when the bytes are joined
    // first.
    const std::string body = "ЖЖЖЖЖЖЖЖЖЖ ascii ЖЖЖ";
    EXPECT_EQ(engine(fake.port(), test::login_item(FakeSsas::k_user, FakeSsas::k_password),
                     {{"debug_transport", true}})
                  ->request(std::nullopt, body),
              body);
    // The expected number of records is the size divided by 7 and rounded up: (33 + 6) / 7 = 5.
    EXPECT_THAT(log(), HasSubstr("received " + std::to_string((body.size() + 6) / 7)));
}

TEST_F(XmlaTcpEngine, TheScriptedFaultsEachEndTheCallAsTheyShould) {
    // The short handshake and answer limits keep the scripts that stall from holding up the test.
    // The "1 s" expected in the "silent" row comes from here, so the two must change together.
    set_xmla_proxy_tcp_limits({.connect = 5s, .handshake = 1s, .answer = 1s});
    // A fault means that request() returns a SOAP Fault as its text; an error means that it
    // throws.
    enum class Outcome { fault, error };
    // An empty error_type accepts any kind of error, and empty words accept any text. The
    // "endless" row uses both and asks only that the call ends with an error. request_sent
    // separates failures during the handshake from those after it.
    const struct {
        std::string script;
        std::string password;
        Outcome outcome;
        std::string words;       // in the fault's text or the error's
        std::string error_type;  // the error's kind
        bool request_sent;
    } cases[] = {
        {"not_xml", FakeSsas::k_password, Outcome::fault, "Error parsing query ", "", false},
        {"fault", FakeSsas::k_password, Outcome::fault, "SspiHandshake not found", "", false},
        {"empty_token", FakeSsas::k_password, Outcome::error, "gss_init_sec_context: ", "GssError",
         false},
        {"normal", "wrong", Outcome::error, "gss_init_sec_context: ", "GssError", false},
        {"endless", FakeSsas::k_password, Outcome::error, "", "", false},
        {"close", FakeSsas::k_password, Outcome::error,
         "the server closed the connection before answering", "XmlaTcpError", true},
        {"short_record", FakeSsas::k_password, Outcome::error, "shorter than its 4-byte header",
         "XmlaTcpError", true},
        {"size_past", FakeSsas::k_password, Outcome::error, "bytes of data, holds", "XmlaTcpError",
         true},
        {"version2", FakeSsas::k_password, Outcome::error, "Unsupported DIME version 2",
         "UnsupportedVersion", true},
        {"huge_length", FakeSsas::k_password, Outcome::error, "4294967295", "RecordTooLarge", true},
        {"flip_signature", FakeSsas::k_password, Outcome::error, "gss_unwrap: ", "GssError", true},
        {"silent", FakeSsas::k_password, Outcome::error,
         "Timed out after 1 s waiting for the handshake answer", "XmlaTcpTimeout", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + " " + c.password);
        FakeSsas fake(c.script);
        const auto conn = engine(fake.port(), test::login_item(FakeSsas::k_user, c.password));
        std::string seen;
        std::string type;
        try {
            // A call that returns no value is turned into a visible word, so that it cannot be
            // mistaken for an empty answer.
            seen = conn->request(std::nullopt, "<x/>").value_or("(none)");
        } catch (const util::Error& error) {
            seen = error.what();
            // The type stays empty when the call returns, and the checks below use that to tell a
            // returned fault from a thrown error.
            type = error.type_name();
        }
        EXPECT_THAT(seen, Not(HasSubstr(c.password)));
        if (c.outcome == Outcome::fault) {
            EXPECT_EQ(type, "");
            const xml::Document fault = xml::parse_document(seen);
            const auto body = fault.root()->child("Body")->child("Fault");
            // The lines below dereference this node, so the test has to stop here when it is
            // missing. That also skips the rows that are left.
            ASSERT_TRUE(body) << seen;
            EXPECT_EQ(body->child("faultcode")->text(), "3");
            EXPECT_THAT(body->child("faultstring")->text().value_or(""), HasSubstr(c.words));
            // The check reads the fault as the server's refusal.
            try {
                (void)engine(fake.port())->check();
                ADD_FAILURE() << "the check passed";
            } catch (const util::KnownError& error) {
                EXPECT_THAT(error.what(), HasSubstr(c.words));
            }
        } else {
            EXPECT_NE(type, "") << seen;
            if (!c.error_type.empty()) {
                EXPECT_EQ(type, c.error_type) << seen;
            }
            EXPECT_THAT(seen, HasSubstr(c.words));
        }
        // In the fault rows this also covers the check: neither of the two calls got as far as a
        // sealed request.
        EXPECT_EQ(fake.requests().size(), c.request_sent ? 1u : 0u);
        // Never past the round cap.
        EXPECT_LE(fake.options().size(), static_cast<std::size_t>(k_max_handshake_rounds + 1));
    }
}

TEST_F(XmlaTcpEngine, FailuresToConnectAndOtherCredentialsReachNoServer) {
    FakeSsas fake;
    // A credential of another kind fails before anything is opened.
    try {
        (void)engine(fake.port(), test::login_item("", "", "none"))->request(std::nullopt, "<x/>");
        ADD_FAILURE() << "no error";
    } catch (const util::KnownError& error) {
        EXPECT_STREQ(error.what(), "Authentication type not supported");
    }
    // An empty log on the fake shows that the refusal came before any exchange, and not as an
    // answer to one.
    EXPECT_TRUE(fake.log().empty());
    const int closed = test::closed_port();
    try {
        (void)engine(closed)->request(std::nullopt, "<x/>");
        ADD_FAILURE() << "no error";
    } catch (const util::HttpError& error) {
        // A refused connection is reported as an HTTP error with status 403, although no HTTP is
        // spoken on this path.
        EXPECT_EQ(error.status_code(), 403);
        EXPECT_EQ(error.detail(), "Connection refused");
    }
    EXPECT_THAT(log(), HasSubstr("Connection refused"));
    // The top-level name "invalid" is reserved and never resolves, so this reaches the failure of
    // name lookup without depending on the network around the test.
    const auto named = test::build_engine<EngineConnectionXMLAProxyTCP>(
        *core::engine_registry().engines().at("ssas_tcp"),
        {{"host", "no-such-host.invalid"}, {"port", 2383}},
        test::login_item(FakeSsas::k_user, FakeSsas::k_password));
    EXPECT_THROW((void)named->request(std::nullopt, "<x/>"), XmlaTcpConnectError);
}

TEST_F(XmlaTcpEngine, TheDebugLogHoldsNoAnswerTokenOrPassword) {
    FakeSsas fake;
    const std::string body = "<Answer>the answer text</Answer>";
    (void)new_log_lines();
    // Authentication and transport are logged here but debug_content is left alone, so the absence
    // of the answer's text is checked with the other two flags at work.
    EXPECT_EQ(engine(fake.port(), test::login_item(FakeSsas::k_user, FakeSsas::k_password),
                     {{"debug_auth", true}, {"debug_transport", true}})
                  ->request(std::nullopt, body),
              body);
    const std::string text = log();
    // These three lines have to be present first. With an empty log the checks for absence below
    // would pass without proving anything.
    EXPECT_THAT(text, HasSubstr("Connection established"));
    EXPECT_THAT(text, HasSubstr("received 1 records"));
    EXPECT_THAT(text, HasSubstr("Negotiated protocol: ntlm"));
    EXPECT_THAT(text, Not(HasSubstr("the answer text")));
    EXPECT_THAT(text, Not(HasSubstr(FakeSsas::k_password)));
    EXPECT_THAT(text, Not(HasSubstr("<SspiHandshake>")));
    // Six bytes are two whole Base64 groups, so a token that begins with them always encodes to
    // these eight characters, whatever follows.
    EXPECT_THAT(text, Not(HasSubstr("TlRMTVNT")));  // "NTLMSS" in Base64: no token
}

}  // namespace
}  // namespace vexa::sqlengines
