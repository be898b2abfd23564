// The credential kind "keycloak_basic" against a fake Keycloak on loopback: the grants' forms as
// the endpoint decodes them, the token cache (stored rows and lifetimes to grants, log lines and
// the row left behind), the cache's bindings (source, stored items only, one sign-in at a time,
// rows gone with their connection), the refusals, and one realm served over TLS with a CA of the
// test's own.

#include "auth_engines/keycloak.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth_engines/basic.hpp"
#include "core/auth_base.hpp"
#include "core/connection_store.hpp"
#include "core/crypto.hpp"
#include "core/security.hpp"
#include "state_database.hpp"
#include "support/connection_env.hpp"
#include "support/fake_keycloak.hpp"
#include "support/http_peer.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "util/datetime.hpp"
#include "util/validation.hpp"

namespace vexa::auth_engines {
namespace {

using Json = nlohmann::ordered_json;
using models::AuthDataItem;
using models::OpenIDToken;
using test::FakeKeycloak;
using test::HttpPeer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The CA that the program's HTTP client trusts, made before any test sends: the client reads the
// environment once per process.
class TrustedCa : public ::testing::Environment {
  public:
    // Two authorities sign one server certificate each, with the same address and name in both.
    // The signer is then the only difference between them, so a refusal of the second server can
    // have no other cause.
    void SetUp() override {
        folder_ = std::make_unique<test::TempDir>();
        const test::TestCertificate ca = test::make_test_ca(folder_->path(), "test-ca");
        const test::TestCertificate other = test::make_test_ca(folder_->path(), "other-ca");
        trusted = test::make_test_server_certificate(folder_->path(), "trusted", ca,
                                                     {"IP:127.0.0.1", "DNS:localhost"});
        untrusted = test::make_test_server_certificate(folder_->path(), "untrusted", other,
                                                       {"IP:127.0.0.1", "DNS:localhost"});
        ::unsetenv("REQUESTS_CA_BUNDLE");
        ::setenv("CURL_CA_BUNDLE", ca.certificate.c_str(), 1);
    }
    // Deletes the certificate files, so the paths in the static members are good only while tests
    // run.
    void TearDown() override { folder_.reset(); }

    // Static, because tests reach them by the class name and never hold the environment object.
    // SetUp fills them, so they are empty during static initialisation.
    static inline test::TestCertificate trusted;
    static inline test::TestCertificate untrusted;

  private:
    std::unique_ptr<test::TempDir> folder_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment* const trusted_ca =
    ::testing::AddGlobalTestEnvironment(new TrustedCa);

class Keycloak : public test::ConnectionTest {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // Without an argument this registers the kind for the whole program, which storing and
        // loading items of the kind depends on.
        register_keycloak();
        peer_ = std::make_unique<HttpPeer>();
        keycloak_ = std::make_unique<FakeKeycloak>(*peer_);
    }
    void TearDown() override {
        // The fake was built on the peer and goes first, in reverse order of the setup.
        keycloak_.reset();
        peer_.reset();
        ConnectionTest::TearDown();
    }

    // The trailing slash is needed, because the kind appends "realms/..." to this text.
    std::string server_url() const { return peer_->url("/keycloak/"); }
    // Each call makes a new object with a client secret of its own. Tests that call kind() again
    // for the same connection therefore prove that the cached token lives in the database and not
    // in the object.
    BasicKeycloakAuthType kind(const std::string& realm = "Visiology",
                               const std::string& client_id = "visiology_designer") const {
        BasicKeycloakAuthType made("openid profile");
        made.init(server_url(), client_id, realm);
        return made;
    }
    // A stored credential item of the kind, as the store loads it.
    static AuthDataItem stored_item(const std::string& user, const std::string& password) {
        // Goes through the store and back, so the item has an id and key of its own. An item built
        // in memory has id 0 and would not be cached.
        const std::string key = core::auth_base::store_new(util::from_json<models::AuthDataParams>(
            {{"auth_type", "keycloak_basic"},
             {"content", {{"user_name", user}, {"password", password}}}}));
        return *core::auth_base::load({.key = key});
    }
    static std::vector<std::optional<std::string>> rows(std::int64_t connection_id) {
        return core::auth_base::token_contents(connection_id);
    }
    // The access token of the connection's row, decrypted; none without a row.
    static std::optional<std::string> row_token(std::int64_t connection_id) {
        const auto contents = rows(connection_id);
        // A row with null content gives the same answer as no row. A test that must tell them
        // apart looks at rows() itself.
        if (contents.empty() || !contents.front()) return std::nullopt;
        const auto text = core::decrypt(*contents.front(), core::security::encryption_key());
        // Text that does not decrypt is returned with a mark in front, so a token stored in the
        // clear fails the comparison and shows why.
        if (!text) return "(not encrypted) " + *contents.front();
        return Json::parse(*text).at("access_token").get<std::string>();
    }
    // The cache's own lines of the log since the last call.
    std::vector<std::string> cache_lines() {
        // Whole lines are compared with this set, so other log output does not disturb the tests.
        // A new message of the cache has to be added here, or the tests will not see it.
        static const std::set<std::string> ours = {"DEBUG Login",
                                                   "DEBUG Refresh",
                                                   "DEBUG loaded token",
                                                   "DEBUG Got new token",
                                                   "DEBUG Token is expired",
                                                   "DEBUG Got refreshed token",
                                                   "INFO Wrong token",
                                                   "INFO Token source changed"};
        std::vector<std::string> lines;
        // Reading the new lines uses them up. A call whose result is dropped therefore discards
        // what the preparation of a case has logged.
        for (const std::string& line : new_log_lines())
            if (ours.contains(line)) lines.push_back(line);
        return lines;
    }

    std::unique_ptr<HttpPeer> peer_;
    std::unique_ptr<FakeKeycloak> keycloak_;
};

TEST_F(Keycloak, TheKindIsBasicsFormUnderItsOwnName) {
    core::auth_base::AuthRegistry registry;
    register_basic(registry);
    register_keycloak(registry);
    std::string names;
    for (const auto& [name, type] : registry.classes()) names += name + ";";
    // The kind comes after those already registered, so registering it last keeps the order of the
    // earlier ones.
    EXPECT_EQ(names, "basic;none;keycloak_basic;");
    EXPECT_EQ(registry.get_storage_class("keycloak_basic"), basic_auth_data());
    EXPECT_FALSE(registry.is_default_kind("keycloak_basic"));
    EXPECT_EQ(util::to_json(registry.get_auth_type("keycloak_basic")->get_options()),
              util::to_json(BasicAuthType::get_options()));
    // Its items are stored encrypted as "basic" ones are.
    const AuthDataItem item = stored_item("анна", "secret");
    // Reads the record as it lies in the database, without the decryption that load() does, and so
    // can show that the password is not there in the clear.
    const auto raw = core::auth_base::get_raw_record({.key = item.auth_key});
    EXPECT_THAT(raw->at("content").get<std::string>(), Not(HasSubstr("secret")));
    EXPECT_EQ(item.content->at("password"), "secret");
}

TEST_F(Keycloak, TheGrantsAsTheEndpointDecodesThem) {
    // Holds characters that mean something in a form ("&", "=", "+", "%", "/"), a space and a
    // letter outside ASCII. If one were sent unescaped, the endpoint would decode a different
    // password or extra fields.
    const std::string password = "p&a=s+s%/Ж w";
    const AuthDataItem item = stored_item("анна", password);
    BasicKeycloakAuthType first = kind();
    const OpenIDToken token = first.login(item);
    EXPECT_EQ(token.access_token, "access-1");
    EXPECT_EQ(token.refresh_token, "refresh-1");
    (void)first.refresh(token.refresh_token);
    BasicKeycloakAuthType second = kind();
    (void)second.login(item);

    const auto grants = keycloak_->grants();
    ASSERT_EQ(grants.size(), 3u);
    // The secret is random, so it is taken from the first grant. The comparison below then fixes
    // only its field name and last place; that the value stays the same is shown by the refresh
    // grant.
    const std::string secret = grants[0].back().second;
    EXPECT_EQ(grants[0], (FakeKeycloak::Form{{"grant_type", "password"},
                                             {"username", "анна"},
                                             {"password", password},
                                             {"client_id", "visiology_designer"},
                                             {"scope", "openid profile"},
                                             {"client_secret", secret}}));
    // A refresh repeats the client's id and secret but sends neither scope nor user name.
    EXPECT_EQ(grants[1], (FakeKeycloak::Form{{"grant_type", "refresh_token"},
                                             {"refresh_token", "refresh-1"},
                                             {"client_id", "visiology_designer"},
                                             {"client_secret", secret}}));
    // Each object has a secret of its own: 8 random bytes in URL-safe base64, no padding.
    const std::string other = grants[2].back().second;
    for (const std::string& s : {secret, other}) {
        // Eight bytes are 64 bits. At 6 bits a character that takes 11 characters, and padding
        // would have made it 12.
        EXPECT_EQ(s.size(), 11u) << s;
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
                  std::string::npos)
            << s;
    }
    EXPECT_NE(secret, other);
    const test::RecordedRequest last = peer_->last();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/keycloak/realms/Visiology/protocol/openid-connect/token");
    EXPECT_EQ(last.header("Content-Type"), "application/x-www-form-urlencoded");
    // Every reserved character is escaped, so the form has exactly its six fields.
    EXPECT_THAT(peer_->requests()[0].body, HasSubstr("password=p%26a%3Ds%2Bs%25%2F%D0%96+w&"));

    // A missing password is not sent; the secret and the password never reach the log.
    AuthDataItem no_password = item;
    no_password.content->erase("password");
    (void)first.login(no_password);
    // Five fields and not six: the password field is left out, where an empty one would still be
    // counted.
    EXPECT_EQ(keycloak_->grants().back().size(), 5u);
    EXPECT_THAT(log(), Not(HasSubstr(secret)));
    EXPECT_THAT(log(), Not(HasSubstr("p&a=s")));

    // A realm is one path segment, whatever it holds.
    FakeKeycloak odd(*peer_, "a/b?c");
    BasicKeycloakAuthType odd_kind = kind("a/b?c");
    // The slash and the question mark must be escaped. Left as they are, they would split the path
    // or start a query, and the request would go to another address.
    EXPECT_EQ(odd_kind.token_url(),
              server_url() + "realms/a%2Fb%3Fc/protocol/openid-connect/token");
    // The token is number 1 again, because each fake counts its own tokens.
    EXPECT_EQ(odd_kind.login(item).access_token, "access-1");
    EXPECT_EQ(peer_->last().target, "/keycloak/realms/a%2Fb%3Fc/protocol/openid-connect/token");
}

TEST_F(Keycloak, RawTokensAndRefusedGrants) {
    // The answer's lifetimes count from now, less a second; absent ones are 0.
    const util::DateTime before = util::DateTime::now_local();
    const OpenIDToken full = convert_raw_token({{"access_token", "a"},
                                                {"refresh_token", "r"},
                                                {"expires_in", 300},
                                                {"refresh_expires_in", 1800},
                                                {"scope", "openid"}});
    const util::DateTime after = util::DateTime::now_local();
    // The moment used inside the call is not known, so times taken before and after enclose it.
    // 300 seconds less one gives 299 from either.
    EXPECT_GE(full.expires, before + 299s);
    EXPECT_LE(full.expires, after + 299s);
    EXPECT_GE(full.refresh_expires, before + 1799s);
    const OpenIDToken bare = convert_raw_token({{"access_token", "a"}, {"refresh_token", "r"}});
    // An absent lifetime counts as 0, and 0 less a second lies in the past, so such a token is
    // expired from the start.
    EXPECT_TRUE(bare.is_expired());
    EXPECT_TRUE(bare.is_refresh_expired());

    // A token answer without its texts is refused without showing what it held.
    for (const Json& raw : {Json{{"refresh_token", "keep-me-secret"}},
                            Json{{"access_token", "keep-me-secret"}, {"refresh_token", nullptr}},
                            Json{{"access_token", 5}, {"refresh_token", "keep-me-secret"}},
                            Json::array({"keep-me-secret"})}) {
        try {
            (void)convert_raw_token(raw);
            // Reached only when nothing was thrown, which would otherwise let the test pass in
            // silence.
            ADD_FAILURE() << raw.dump();
        } catch (const util::ValidationError& error) {
            EXPECT_THAT(error.what(), Not(HasSubstr("keep-me-secret"))) << error.what();
            EXPECT_THAT(error.what(), HasSubstr("OpenIDToken"));
        }
    }
    // A lifetime given as a string is refused as the wrong type, even though its text is a number.
    EXPECT_THROW((void)convert_raw_token(
                     {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", "300"}}),
                 util::TypeError);
    // A token that would break its header line is no token.
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nX-Evil: 1", "a\tb", std::string("a\0b", 3), "a\x7f"}) {
        // Covers line breaks, a tab, a NUL and DEL. The NUL case gives its length of 3 explicitly,
        // because a string built from the bare literal would end at the NUL and be just "a".
        EXPECT_THROW((void)convert_raw_token({{"access_token", bad}, {"refresh_token", "r"}}),
                     util::ValueError);
    }

    const AuthDataItem item = stored_item("u", "p");
    BasicKeycloakAuthType k = kind();
    keycloak_->refuse_logins(true);
    try {
        (void)k.login(item);
        ADD_FAILURE();
    } catch (const KeycloakAuthenticationError& error) {
        // The message is made of the status, the error code and its description. A refused login
        // has a type of its own, while a refused refresh below is a plain KeycloakPostError.
        EXPECT_STREQ(error.what(), "401: invalid_grant: Invalid user credentials");
        EXPECT_EQ(error.response_code(), 401);
    }
    keycloak_->refuse_logins(false);
    try {
        (void)k.refresh("never-issued");
        ADD_FAILURE();
    } catch (const KeycloakPostError& error) {
        EXPECT_STREQ(error.what(), "400: invalid_grant: Token is not active");
        EXPECT_EQ(error.type_name(), "KeycloakPostError");
    }
    // The two wrong answers fail at different steps: a body that is not JSON is an error of the
    // request, while JSON without tokens fails when the token is built from it.
    keycloak_->answer_with("<html>oops</html>");
    EXPECT_THROW((void)k.login(item), KeycloakPostError);
    keycloak_->answer_with(R"({"token_type": "Bearer"})");
    EXPECT_THROW((void)k.login(item), util::ValidationError);
    keycloak_->answer_with(std::nullopt);

    // No answer at all.
    BasicKeycloakAuthType closed;
    // Nothing listens on this port, so the connection itself fails. The error then has no response
    // code, because there was no response.
    closed.init("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/keycloak/", "c", "r");
    try {
        (void)closed.login(item);
        ADD_FAILURE();
    } catch (const KeycloakConnectionError& error) {
        EXPECT_THAT(error.what(), HasSubstr("Can't connect to server"));
        EXPECT_EQ(error.response_code(), std::nullopt);
    }
    // A redirect is not followed: the form holds the password.
    HttpPeer elsewhere;
    // This second server could really issue a token for the realm. If the redirect were followed,
    // the login would succeed and the test would fail.
    FakeKeycloak other(elsewhere, "moved");
    peer_->on("/keycloak/realms/moved/protocol/openid-connect/token", [&](const httplib::Request&,
                                                                          httplib::Response& res) {
        // With 307 a client that follows repeats the same method and body, which would hand the
        // password to the other server.
        res.status = 307;
        res.set_header("Location",
                       elsewhere.url("/keycloak/realms/moved/protocol/openid-connect/token"));
    });
    BasicKeycloakAuthType moved = kind("moved");
    EXPECT_THROW((void)moved.login(item), KeycloakPostError);
    EXPECT_TRUE(elsewhere.requests().empty());
    // Before init nothing is sent.
    BasicKeycloakAuthType bare_kind;
    // Without init there is no address to send to. This is a mistake of the calling code, so it is
    // a logic_error and not one of the Keycloak errors.
    EXPECT_THROW((void)bare_kind.login(item), std::logic_error);
}

// How the connection's row stands before a call.
enum class Row {
    none,
    fresh,            // both parts valid for an hour
    refreshable,      // access part expired, refresh part valid
    expired,          // both expired
    null_content,     // a row left by an older schema
    plain,            // plain JSON naming the right source
    plain_no_source,  // plain JSON as older versions wrote it
    other_key,        // encrypted under another installation's key
    unparsable,       // neither encrypted nor JSON
    other_source,     // encrypted, made for another login
};

// What the endpoint does with the grants of a case.
enum class Endpoint {
    hour,            // issues tokens valid for an hour
    no_lifetimes,    // issues tokens without expires_in and refresh_expires_in
    zero_then_hour,  // issues tokens whose access part lasts 0 s, the refresh part an hour
    refuses_refresh,
    refuses_login,
};

TEST_F(Keycloak, TheCacheFromStoredRowsAndLifetimes) {
    struct Case {
        std::string name;
        Row row;
        Endpoint endpoint;
        // The grant types the endpoint must see, in order. An empty list means that the stored
        // token was used without a request.
        std::vector<std::string> grants;
        std::vector<std::string> lines;
        std::string answer;                    // the access token, or the error's type
        std::optional<std::string> row_after;  // the row's access token; none: no row
    };
    // The log lines trace the path. With "no lifetimes" the login gives a token that is already
    // expired, refresh part too, so a second login follows and its token, access-2, is returned
    // though it is no fresher. With "lifetime 0" the refresh part is still valid, so the second
    // step is a refresh. There is one retry and no loop.
    const std::string login = "DEBUG Login";
    const std::string got = "DEBUG Got new token";
    const std::string loaded = "DEBUG loaded token";
    const std::string expired = "DEBUG Token is expired";
    const std::string refresh = "DEBUG Refresh";
    const std::string refreshed = "DEBUG Got refreshed token";
    const std::string wrong = "INFO Wrong token";
    const std::string changed = "INFO Token source changed";
    const std::vector<std::string> password = {"password"};
    // clang-format off
    const std::vector<Case> cases = {
        {"no row", Row::none, Endpoint::hour, password, {login, got}, "access-1", "access-1"},
        {"fresh", Row::fresh, Endpoint::hour, {}, {loaded}, "stored", "stored"},
        {"refreshable", Row::refreshable, Endpoint::hour, {"refresh_token"},
         {loaded, expired, refresh, refreshed}, "access-1", "access-1"},
        {"both expired", Row::expired, Endpoint::hour, password, {loaded, expired, login, got},
         "access-1", "access-1"},
        {"no lifetimes", Row::none, Endpoint::no_lifetimes, {"password", "password"},
         {login, got, expired, login, got}, "access-2", "access-2"},
        {"lifetime 0", Row::none, Endpoint::zero_then_hour, {"password", "refresh_token"},
         {login, got, expired, refresh, refreshed}, "access-2", "access-2"},
        {"null content", Row::null_content, Endpoint::hour, password, {login, got}, "access-1",
         "access-1"},
        {"plain JSON", Row::plain, Endpoint::hour, {}, {loaded}, "plain", std::nullopt},
        {"plain JSON of old", Row::plain_no_source, Endpoint::hour, password,
         {changed, login, got}, "access-1", "access-1"},
        {"another key", Row::other_key, Endpoint::hour, password, {wrong, login, got},
         "access-1", "access-1"},
        {"unparsable", Row::unparsable, Endpoint::hour, password, {wrong, login, got},
         "access-1", "access-1"},
        {"another source", Row::other_source, Endpoint::hour, password, {changed, login, got},
         "access-1", "access-1"},
        {"refresh refused", Row::refreshable, Endpoint::refuses_refresh, {"refresh_token"},
         {loaded, expired, refresh}, "KeycloakPostError", "stored"},
        {"login refused", Row::none, Endpoint::refuses_login, password, {login},
         "KeycloakAuthenticationError", std::nullopt},
    };
    // clang-format on

    const AuthDataItem item = stored_item("u", "p");
    const std::int64_t id = 7;
    // A key derived from another passphrase. Text sealed with it is well formed, but this
    // installation's key does not open it, and the cache must treat that as a miss and not as an
    // error.
    const std::string other_key =
        core::get_key("another installation", core::security::default_salt, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one connection id, so the row left by the previous case has to go.
        state_db()->exec("DELETE FROM auth_tokens");
        // A new fake starts its token numbers and its list of grants afresh, so each case can
        // expect access-1 as its first token.
        keycloak_ = std::make_unique<FakeKeycloak>(*peer_);
        if (c.endpoint == Endpoint::no_lifetimes)
            keycloak_->set_lifetimes(std::nullopt, std::nullopt);
        // Lifetimes are in seconds: the access part ends at once, the refresh part after an hour.
        if (c.endpoint == Endpoint::zero_then_hour) keycloak_->set_lifetimes(0, 3600);
        keycloak_->refuse_refreshes(c.endpoint == Endpoint::refuses_refresh);
        keycloak_->refuse_logins(c.endpoint == Endpoint::refuses_login);
        // The fake refuses refresh tokens it has not issued. The one written into the rows below
        // must be made known to it first, or the refreshable cases would be refused.
        keycloak_->accept_refresh_token("stored-refresh");
        BasicKeycloakAuthType k = kind();
        // The source ties a row to its login. It is computed by the same object that is tested, so
        // rows stored with it count as that object's own.
        const std::string source = k.token_source(item);
        const util::DateTime now = util::DateTime::now_local();
        // Negative seconds put an expiry in the past, which makes a part expired without any
        // waiting.
        auto stored = [&](std::chrono::seconds access, std::chrono::seconds refresh) {
            OpenIDToken token{.access_token = "stored",
                              .refresh_token = "stored-refresh",
                              .expires = now + access,
                              .refresh_expires = now + refresh,
                              .fields_set = {}};
            return token;
        };
        // Writes the content as given, past the encryption and the source that store_token adds.
        // This is how the old and damaged rows are made.
        auto raw_row = [&](const Json& content) {
            state_db()->add_record("auth_tokens", {{"connection_id", id}, {"content", content}});
        };
        Json plain = util::to_json(stored(3600s, 3600s));
        // A token text of its own, so an answer of "plain" can only come from this row.
        plain["access_token"] = "plain";
        switch (c.row) {
            case Row::none:
                break;
            case Row::fresh:
                store_token(id, stored(3600s, 3600s), source);
                break;
            case Row::refreshable:
                store_token(id, stored(-3600s, 3600s), source);
                break;
            case Row::expired:
                store_token(id, stored(-3600s, -60s), source);
                break;
            case Row::null_content:
                raw_row(nullptr);
                break;
            case Row::plain:
                // The source is all that separates this case from the next. With it the row is
                // used as it stands; without it the same token counts as made for another login.
                plain["source"] = source;
                raw_row(plain.dump());
                break;
            case Row::plain_no_source:
                raw_row(plain.dump());
                break;
            case Row::other_key: {
                Json sealed = util::to_json(stored(3600s, 3600s));
                // The source is right and the token fresh, so the foreign key is the only reason
                // left to reject this row.
                sealed["source"] = source;
                raw_row(*core::encrypt(sealed.dump(), other_key));
                break;
            }
            case Row::unparsable:
                raw_row("not a token");
                break;
            case Row::other_source:
                // The row opens and its token is fresh, but its source is not this login's, so it
                // must be replaced.
                store_token(id, stored(3600s, 3600s), std::string(64, '0'));
                break;
        }
        (void)cache_lines();

        // Takes either the token or the name of the error's type, so failing and succeeding cases
        // fit one table.
        std::string answer;
        try {
            answer = k.get_access_token(item, id);
        } catch (const util::Error& error) {
            answer = error.type_name();
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(keycloak_->grant_types(), c.grants);
        EXPECT_EQ(cache_lines(), c.lines);
        const auto left = rows(id);
        // A new token replaces the connection's row and does not add a second one.
        EXPECT_LE(left.size(), 1u);
        if (c.row == Row::plain) {
            // A usable plain row is left byte for byte as it was, neither encrypted nor rewritten.
            // It is compared directly, because row_token() would return it marked as not
            // encrypted.
            EXPECT_EQ(left.front(), plain.dump());
        } else if (c.row_after != "stored") {
            EXPECT_EQ(row_token(id), c.row_after);
        } else {
            // Untouched: the stored row as it was written.
            EXPECT_EQ(row_token(id), "stored");
        }
        // The table never holds a token in the clear (the plain row apart, written so above).
        if (c.row != Row::plain) {
            for (const auto& content : left) {
                // Searches the raw column for the texts of the tokens. The hyphen keeps the search
                // to issued tokens such as access-1, apart from field names such as access_token.
                EXPECT_THAT(content.value_or(""), Not(HasSubstr("access-")));
                EXPECT_THAT(content.value_or(""), Not(HasSubstr("refresh-")));
                EXPECT_THAT(content.value_or(""), Not(HasSubstr("stored")));
            }
        }
    }
    // The call is logged without the item's secrets.
    EXPECT_THAT(log(), HasSubstr("call BasicKeycloakAuthType.get_access_token"));
    // The password is the single letter "p", which occurs all over the log, so it is searched
    // together with its key in the form in which the log prints a dictionary.
    EXPECT_THAT(log(), Not(HasSubstr("'password': 'p'")));
}

TEST_F(Keycloak, AChangedLoginServerOrItemSignsInAnew) {
    const AuthDataItem item = stored_item("u", "p");
    const std::int64_t id = 3;
    EXPECT_EQ(kind().get_access_token(item, id), "access-1");
    EXPECT_EQ(kind().get_access_token(item, id), "access-1");  // from the cache

    // Copies keep the stored item's identity and differ only in the edited field, so each case
    // changes one part of the source.
    AuthDataItem password = item;
    (*password.content)["password"] = "p2";
    AuthDataItem user = item;
    (*user.content)["user_name"] = "u2";
    // Same user and password, but stored as a second item. A new sign-in here shows that the item
    // itself is part of the source.
    const AuthDataItem other_item = stored_item("u", "p");
    // The other realm has its own fake with its own list of grants, which is why the counts below
    // are sums over both.
    FakeKeycloak other_realm(*peer_, "Other");
    struct Case {
        std::string name;
        AuthDataItem auth;
        std::string realm;
        std::string client_id;
    };
    // One grant so far: the first call signed in and the second was answered from the row.
    int grants = 1;
    for (const Case& c : {Case{"password", password, "Visiology", "visiology_designer"},
                          Case{"user", user, "Visiology", "visiology_designer"},
                          Case{"item", other_item, "Visiology", "visiology_designer"},
                          Case{"realm", item, "Other", "visiology_designer"},
                          Case{"client", item, "Visiology", "another_client"}}) {
        SCOPED_TRACE(c.name);
        (void)kind(c.realm, c.client_id).get_access_token(c.auth, id);
        const int made = static_cast<int>(keycloak_->grants().size() + other_realm.grants().size());
        // Each case must add exactly one sign-in. The expected count grows with the loop, from 2
        // in the first case to 6 in the last.
        EXPECT_EQ(made, ++grants);
        EXPECT_EQ(rows(id).size(), 1u);
    }
    // Back to the first login: its row was replaced, so it signs in again, once.
    const std::string again = kind().get_access_token(item, id);
    // The row held the token of the last case, so the call before this one signs in, making 7
    // grants, and this one reads the new row.
    EXPECT_EQ(kind().get_access_token(item, id), again);
    EXPECT_EQ(keycloak_->grants().size() + other_realm.grants().size(),
              static_cast<std::size_t>(grants + 1));
}

TEST_F(Keycloak, OnlyStoredConnectionsWithStoredItemsAreCached) {
    const AuthDataItem stored = stored_item("u", "p");
    // Going through the parameters drops the id, which is how an item typed into a form and not
    // yet saved looks, although its contents equal the stored one's.
    AuthDataItem unsaved = AuthDataItem::from_params(stored.to_params());
    ASSERT_EQ(unsaved.auth_id, 0);
    const std::int64_t id = 4;
    EXPECT_EQ(kind().get_access_token(stored, id), "access-1");

    // The form's unsaved item signs in each time and leaves the stored connection's row alone.
    EXPECT_EQ(kind().get_access_token(unsaved, id), "access-2");
    EXPECT_EQ(kind().get_access_token(unsaved, id), "access-3");
    // Nor does a connection that is not stored keep anything.
    EXPECT_EQ(kind().get_access_token(stored, std::nullopt), "access-4");
    // Three sign-ins later the row still holds the first token, so none of them has written to it.
    EXPECT_EQ(row_token(id), "access-1");
    // Counts the whole table, so a row kept under some other connection id would be noticed too.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM auth_tokens"), 1);
    EXPECT_EQ(kind().get_access_token(stored, id), "access-1");
}

TEST_F(Keycloak, OneSignInAtATimePerConnection) {
    const AuthDataItem item = stored_item("u", "p");
    // Keeps the first sign-in going long enough for the other threads to arrive while it runs.
    // Without the delay it could finish first, and the test would not exercise the lock.
    keycloak_->set_delay(200ms);
    // Sized before the threads start, and each thread writes only its own element, so the vector
    // needs no lock.
    std::vector<std::string> answers(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value, since the loop changes it. Each thread also makes its
        // own object, so the waiting has to be arranged per connection across objects; a lock
        // inside the object would not hold the others back.
        threads.emplace_back([&, i] { answers[i] = kind().get_access_token(item, 9); });
    }
    for (std::thread& thread : threads) thread.join();
    // One thread signs in; the others wait and then find its row, so all sixteen get the same
    // token.
    EXPECT_EQ(keycloak_->grants().size(), 1u);
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()),
              std::set<std::string>{"access-1"});
    // Another connection does not wait for this one's lock.
    EXPECT_EQ(kind().get_access_token(item, 10), "access-2");
}

TEST_F(Keycloak, ADeletedConnectionTakesItsTokenAlong) {
    const AuthDataItem item = stored_item("u", "p");
    // Real connection records are needed here, because the deletion works on a stored connection.
    // The second one shows that only the deleted connection's token goes.
    const std::int64_t id = store_connection("k", "visiology", Json::object());
    const std::int64_t other = store_connection("k2", "visiology", Json::object());
    (void)kind().get_access_token(item, id);
    (void)kind().get_access_token(item, other);
    core::connection_store::delete_(id);
    EXPECT_TRUE(rows(id).empty());
    EXPECT_EQ(rows(other).size(), 1u);
    EXPECT_FALSE(core::connection_store::load({.item_id = id}));
}

TEST_F(Keycloak, ARealmOverTls) {
    // The peer serves the certificate signed by the authority that SetUp named in CURL_CA_BUNDLE.
    HttpPeer trusted(TrustedCa::trusted.certificate.string(), TrustedCa::trusted.key.string());
    FakeKeycloak tls_keycloak(trusted);
    const AuthDataItem item = stored_item("u", "p");
    BasicKeycloakAuthType k;
    k.init(trusted.url("/keycloak/", "127.0.0.1", "https"), "visiology_designer", "Visiology");
    EXPECT_EQ(k.get_access_token(item, 1), "access-1");
    EXPECT_EQ(tls_keycloak.grant_types(), std::vector<std::string>{"password"});

    // A server the CA did not sign gets nothing.
    HttpPeer untrusted(TrustedCa::untrusted.certificate.string(),
                       TrustedCa::untrusted.key.string());
    // A working realm stands behind the untrusted certificate too, so the login would succeed if
    // the certificate were not checked.
    FakeKeycloak untrusted_keycloak(untrusted);
    BasicKeycloakAuthType u;
    u.init(untrusted.url("/keycloak/", "127.0.0.1", "https"), "visiology_designer", "Visiology");
    // The handshake fails before the form is sent, so it is reported as a failed connection and
    // not as a refused request.
    EXPECT_THROW((void)u.get_access_token(item, 2), KeycloakConnectionError);
    EXPECT_TRUE(untrusted_keycloak.grants().empty());
}

}  // namespace
}  // namespace vexa::auth_engines
