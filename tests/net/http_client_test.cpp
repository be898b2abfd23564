// The service's HTTP client against peers on loopback: the exact request a recording peer sees,
// redirects (the method and body each code keeps, credentials that stay with their origin, the
// limit), schemes refused before any I/O, a refused connection, time-outs of a full accept queue
// and of a silent peer, and answers decoded from their content encodings up to the cap.

#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gzip.hpp"
#include "support/http_peer.hpp"
#include "support/loopback_port.hpp"
#include "support/raw_http_recorder.hpp"
#include "util/base64.hpp"
#include "util/text_forms.hpp"

namespace vexa::net {
namespace {

using test::HttpPeer;
using test::RecordedRequest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

HttpRequest post(const std::string& url, std::string body = "<Envelope/>") {
    return {.method = "POST",
            .url = url,
            .headers = {{"content-type", "text/xml"}},
            .body = std::move(body),
            .basic = std::nullopt};
}

template <class E>
E thrown(const HttpRequest& request, const HttpOptions& options = {}) {
    try {
        (void)send(request, options);
    } catch (const E& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << request.url << ": " << util::bare_type_name(typeid(error)) << ": "
                      << error.what();
        throw;
    }
    ADD_FAILURE() << request.url << ": nothing thrown";
    throw std::logic_error("nothing thrown");
}

TEST(HttpClient, ThePeerSeesTheRequestAsGiven) {
    const test::RawHttpRecorder peer;
    HttpRequest request = post(peer.url("/olap/msmdpump.dll"), "<a>Данные</a>");
    request.headers.emplace_back("soapaction", "\"urn:x:Discover\"");
    request.headers.emplace_back("x-empty", "");
    request.basic = BasicLogin{"анна", "pa:ss"};
    const HttpAnswer answer = send(request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<ok/>");
    EXPECT_EQ(answer.content_type, "text/xml");
    ASSERT_EQ(peer.requests().size(), 1u);
    const std::string seen = peer.requests()[0];
    std::vector<std::string> head = test::RawHttpRecorder::head_lines(seen);
    ASSERT_FALSE(head.empty()) << seen;
    EXPECT_EQ(head[0], "POST /olap/msmdpump.dll HTTP/1.1");
    // The fields as written, in order, an empty one as an empty field; no Expect.
    std::vector<std::string> fields(head.begin() + 1, head.end());
    std::erase_if(fields, [](const std::string& line) {
        return line.starts_with("Host:") || line.starts_with("Accept:") ||
               line.starts_with("Accept-Encoding:");
    });
    EXPECT_EQ(fields, (std::vector<std::string>{
                          "Authorization: Basic " + util::b64encode("анна:pa:ss"),
                          "User-Agent: vexa-database-proxy", "content-type: text/xml",
                          "soapaction: \"urn:x:Discover\"", "x-empty:", "Content-Length: 19"}))
        << seen;
    EXPECT_NE(seen.find("\r\nAccept-Encoding: "), std::string::npos) << seen;
    EXPECT_EQ(test::RawHttpRecorder::body_of(seen), "<a>Данные</a>");

    // A field that would end early and add fields of its own is refused; nothing is sent.
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3)}) {
        HttpRequest evil = post(peer.url("/evil"));
        evil.headers.emplace_back("soapaction", bad);
        EXPECT_THAT(thrown<InvalidHeader>(evil).what(), HasSubstr("'soapaction'"));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpClient, AContentTypeOnlyWhenTheCallerGivesOne) {
    const test::RawHttpRecorder peer("{}", "application/json");
    struct Case {
        std::string method;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> expected;  // the fields about the body, in order
    };
    const std::vector<Case> cases = {
        {"POST", "", {}, {"Content-Length: 0"}},
        {"GET", "", {}, {}},
        {"POST", "a=1", {}, {"Content-Length: 3"}},
        {"POST",
         "{}",
         {{"Content-Type", "application/json"}},
         {"Content-Type: application/json", "Content-Length: 2"}},
    };
    for (const Case& c : cases) {
        (void)send({.method = c.method,
                    .url = peer.url("/x"),
                    .headers = c.headers,
                    .body = c.body,
                    .basic = std::nullopt});
    }
    const std::vector<std::string> seen = peer.requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> fields;
        for (const std::string& line : test::RawHttpRecorder::head_lines(seen[i])) {
            const std::string lower = util::py_lower(line);
            if (lower.starts_with("content-")) fields.push_back(line);
        }
        EXPECT_EQ(fields, cases[i].expected) << seen[i];
    }
}

TEST(HttpClient, PercentAndFormEncoding) {
    const std::vector<std::pair<std::string, std::string>> pieces = {
        {"Visiology", "Visiology"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"x y+z", "x%20y%2Bz"},
        {"100%&=", "100%25%26%3D"},
        {"-._~", "-._~"},
        {"Ж", "%D0%96"},
        {"", ""},
    };
    for (const auto& [text, encoded] : pieces) EXPECT_EQ(percent_encode(text), encoded) << text;
    EXPECT_EQ(form_encode({{"grant_type", "password"},
                           {"password", "p&a=s+s%/Ж"},
                           {"scope", "openid profile"},
                           {"empty", ""}}),
              "grant_type=password&password=p%26a%3Ds%2Bs%25%2F%D0%96&scope=openid+profile&empty=");
    EXPECT_EQ(form_encode({}), "");
}

TEST(HttpClient, RedirectsKeepOrDropTheBodyAndTheCredentials) {
    HttpPeer peer;
    HttpPeer other;
    auto redirect = [](int status, std::string to) {
        return [status, to](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", to);
        };
    };
    for (const int status : {301, 302, 303, 307, 308})
        peer.on("/r" + std::to_string(status), redirect(status, "/end"));
    peer.on("/away", redirect(307, other.url("/end")));
    peer.on("/end", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("at the end: " + req.method, "text/plain");
    });
    other.on("/end", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("elsewhere", "text/plain");
    });

    struct Case {
        int status;
        std::string method;  // of the request at /end
        bool body_kept;
    };
    for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                          Case{307, "POST", true}, Case{308, "POST", true}}) {
        SCOPED_TRACE(c.status);
        HttpRequest request = post(peer.url("/r" + std::to_string(c.status)), "<body/>");
        request.basic = BasicLogin{"u", "p"};
        const HttpAnswer answer = send(request);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "at the end: " + c.method);
        EXPECT_EQ(answer.url, peer.url("/end"));
        const RecordedRequest end = peer.last();
        EXPECT_EQ(end.body, c.body_kept ? "<body/>" : "");
        EXPECT_EQ(end.header("content-type").has_value(), c.body_kept);
        // The same origin keeps the credentials.
        EXPECT_EQ(end.header("Authorization"), "Basic " + util::b64encode("u:p"));
    }

    // Another port is another origin: the body follows a 307, the credentials do not.
    HttpRequest away = post(peer.url("/away"), "<body/>");
    away.basic = BasicLogin{"u", "p"};
    away.headers.emplace_back("Authorization", "Bearer secret");
    EXPECT_EQ(send(away).body, "elsewhere");
    const RecordedRequest there = other.last();
    EXPECT_EQ(there.body, "<body/>");
    EXPECT_EQ(there.header("Authorization"), std::nullopt);

    // 30 redirects are followed, the 31st is refused; with none allowed, a redirect is answered.
    for (int i = 0; i < 31; ++i)
        peer.on("/hop" + std::to_string(i), redirect(302, "/hop" + std::to_string(i + 1)));
    peer.on("/hop31", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("far", "text/plain");
    });
    EXPECT_EQ(send(post(peer.url("/hop1"))).body, "far");
    EXPECT_EQ(std::string(thrown<TooManyRedirects>(post(peer.url("/hop0"))).what()),
              "Exceeded 30 redirects.");
    EXPECT_EQ(send(post(peer.url("/r302")), {.max_redirects = 0}).status, 302);
}

TEST(HttpClient, SchemesOtherThanHttpAreRefusedBeforeAnyIO) {
    const test::SilentListener listener;
    const std::string port = std::to_string(listener.port());
    EXPECT_EQ(std::string(thrown<InvalidSchema>(post("file:///etc/passwd")).what()),
              "No connection adapters were found for 'file:///etc/passwd'");
    (void)thrown<InvalidSchema>(post("gopher://127.0.0.1:" + port + "/x"));
    (void)thrown<InvalidSchema>(post("FILE:///etc/passwd"));
    (void)thrown<InvalidSchema>(post("localhost:" + port + "/xmla"));
    EXPECT_EQ(std::string(thrown<MissingSchema>(post("olap/msmdpump.dll")).what()),
              "Invalid URL 'olap/msmdpump.dll': No scheme supplied. Perhaps you meant "
              "https://olap/msmdpump.dll?");
    (void)thrown<MissingSchema>(post(""));
    (void)thrown<InvalidURL>(post("http://"));
    EXPECT_FALSE(listener.was_reached());

    // A redirect to a file is refused the same way: nothing is read.
    HttpPeer peer;
    peer.on("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "file:///etc/passwd");
    });
    (void)thrown<InvalidSchema>(post(peer.url("/to-file")));

    // User info never shows in a text.
    const InvalidSchema hidden = thrown<InvalidSchema>(post("ftp://anna:secret@host/x"));
    EXPECT_THAT(hidden.what(), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(hidden.url(), "ftp://host/x");
}

TEST(HttpClient, RefusedSilentAndUnreachablePeers) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    const ConnectionError refused = thrown<ConnectionError>(post(closed));
    EXPECT_THAT(refused.what(), HasSubstr(closed));
    EXPECT_FALSE(refused.detail().empty());

    const HttpOptions short_waits{.connect_timeout = 1s, .idle_timeout = 1s};
    const test::SilentListener silent;
    const auto start = std::chrono::steady_clock::now();
    const ReadTimeout read = thrown<ReadTimeout>(
        post("http://127.0.0.1:" + std::to_string(silent.port()) + "/x"), short_waits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_THAT(read.what(), HasSubstr("/x)"));

    const test::FullListener full;
    const ConnectTimeout connect = thrown<ConnectTimeout>(
        post("http://127.0.0.1:" + std::to_string(full.port()) + "/x"), short_waits);
    EXPECT_THAT(connect.what(), HasSubstr("127.0.0.1"));
}

TEST(HttpClient, AnswersAreDecodedAndBounded) {
    HttpPeer peer;
    std::string big(50u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    peer.on("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    const std::string bomb = test::gzip(std::string(8u << 20, 'a'));
    peer.on("/bomb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    peer.on("/gzip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(test::gzip("<ok>сжато</ok>"), "application/octet-stream");
    });
    peer.on("/error", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("<Fault/>", "text/xml; charset=utf-8");
    });

    EXPECT_TRUE(send(post(peer.url("/big"))).body == big);
    const HttpAnswer zipped = send(post(peer.url("/gzip")));
    EXPECT_EQ(zipped.body, "<ok>сжато</ok>");
    EXPECT_EQ(zipped.content_type, "application/octet-stream");
    // An error status is an answer like any other.
    const HttpAnswer error = send(post(peer.url("/error")));
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, "<Fault/>");

    const AnswerTooLarge large =
        thrown<AnswerTooLarge>(post(peer.url("/bomb")), {.max_answer = 1u << 20});
    EXPECT_EQ(large.detail(), "the answer exceeds 1048576 bytes");
    EXPECT_EQ(send(post(peer.url("/bomb")), {.max_answer = 8u << 20}).body.size(), 8u << 20);
}

TEST(HttpClient, EncodingsDeclaredByTheContentType) {
    const std::map<std::string, std::optional<std::string>> cases = {
        {"text/xml", "ISO-8859-1"},
        {"text/xml; charset=utf-8", "utf-8"},
        {"text/xml;CHARSET=\"windows-1251\"", "windows-1251"},
        {"application/soap+xml; charset='koi8-r' ", "koi8-r"},
        {"application/json", "utf-8"},
        {"application/xml", std::nullopt},
        {"application/octet-stream; charset", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [content_type, encoding] : cases)
        EXPECT_EQ(encoding_from_content_type(content_type), encoding) << content_type;
    EXPECT_EQ(encoding_from_content_type(std::nullopt), std::nullopt);
}

TEST(HttpClient, TheCaBundleOfTheEnvironmentAndUrlsWithoutUserInfo) {
    static std::map<std::string, std::string> environment;
    auto lookup = [](const char* name) -> std::optional<std::string> {
        const auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    };
    environment = {};
    EXPECT_EQ(ca_bundle_from_environment(lookup), std::nullopt);
    environment = {{"CURL_CA_BUNDLE", "/b/curl.pem"}};
    EXPECT_EQ(ca_bundle_from_environment(lookup), "/b/curl.pem");
    environment = {{"CURL_CA_BUNDLE", "/b/curl.pem"}, {"REQUESTS_CA_BUNDLE", "/b/req.pem"}};
    EXPECT_EQ(ca_bundle_from_environment(lookup), "/b/req.pem");
    environment = {{"CURL_CA_BUNDLE", "/b/curl.pem"}, {"REQUESTS_CA_BUNDLE", ""}};
    EXPECT_EQ(ca_bundle_from_environment(lookup), "/b/curl.pem");

    EXPECT_EQ(url_without_user_info("http://u:p@host:1/a@b?c@d"), "http://host:1/a@b?c@d");
    EXPECT_EQ(url_without_user_info("https://a@b@host"), "https://host");
    EXPECT_EQ(url_without_user_info("http://host/x"), "http://host/x");
    EXPECT_EQ(url_without_user_info("no scheme@all"), "no scheme@all");
}

}  // namespace
}  // namespace vexa::net
