/*
 * Runs a Server on loopback TCP and checks, through TestClient, the bytes, headers and connection
 * state that a client sees. A test adds its routes to the fixture's router, calls start(), which
 * wraps the router in a tagging layer and collects the log lines, and then connects to port().
 * Handlers and chunk sources run on the server's threads, so they hand results to the test through
 * promises, atomics or data under a mutex. Test locals are gone before TearDown() stops the
 * server, so a handler that refers to them must have finished with them when the test body
 * returns. Promises hold handlers at known points, while short sleeps give the server time to
 * reach states that send no signal.
 */
#include "http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http/pipeline.hpp"
#include "http/test_client.hpp"
#include "util/cancel.hpp"

namespace vexa::http {
namespace {

using test::TestClient;
using ::testing::HasSubstr;
namespace bhttp = boost::beast::http;

// An upper bound for waits that normally end at once. It turns a hang into a failed assertion and
// adds no time to a passing run.
constexpr auto k_safety = std::chrono::seconds(30);

// Fulfils a promise when it goes out of scope, so that a failed assertion never leaves a handler
// blocked (the server's stop would wait for it forever).
class Release {
  public:
    // Keeps a reference, so the promise has to outlive this object. Tests declare the promise
    // first and the Release after it, which makes the Release go first on every way out of the
    // test.
    explicit Release(std::promise<void>& promise) : promise_(promise) {}
    ~Release() { open(); }
    void open() {
        // The exchange lets one caller through, whether open() is called by the test, by the
        // destructor or by both. A second set_value() would throw, and a throw from the destructor
        // would end the program.
        if (!done_.exchange(true)) promise_.set_value();
    }

  private:
    std::promise<void>& promise_;
    std::atomic<bool> done_{false};
};

// Signals when the last copy of the chunk source that holds it is destroyed.
struct ReleaseProbe {
    std::promise<void> released;
    // The future must be taken before the probe is handed over, because the test has no other way
    // to reach the promise afterwards.
    ~ReleaseProbe() { released.set_value(); }
};

// Tests derive from this fixture for a server that has not been started yet, so that each can
// first add its own routes and choose its options.
class ServerTest : public ::testing::Test {
  protected:
    // Call it after the routes are added: the server's threads read router_ through the captured
    // pointer without a lock. The two log callbacks replace any that the caller put into the
    // options.
    void start(ServerOptions options = {}) {
        options.log_error = [this](std::string_view message) {
            std::scoped_lock lock(mutex_);
            // The view is copied into a string of its own, since the test reads the list later,
            // from another thread.
            errors_.emplace_back(message);
        };
        options.log_access = [this](std::string_view line) {
            std::scoped_lock lock(mutex_);
            access_.emplace_back(line);
        };
        // Every answer passes a layer, so the tests also see that the router's own answers go
        // through the chain.
        Layer tag = [](Request& request, const Handler& next) {
            // The header is set on the way back, after the router has answered, so 404 and 405
            // answers carry it as well as those of handlers.
            Response response = next(request);
            response.headers.set("X-Layer", "seen");
            return response;
        };
        server_ = std::make_unique<Server>(
            std::move(options), chain_layers({tag}, [this](Request& r) { return router_(r); }));
    }

    // The server goes first, while everything its threads use still exists. Left to the implicit
    // destructor, the log lists and the mutex would be destroyed before it, as they are declared
    // after server_.
    void TearDown() override { server_.reset(); }

    std::uint16_t port() const { return server_->port(); }

    void add_ping() {
        router_.add("GET", "/ping", [](Request&) { return Response::json(R"({"status":"ok"})"); });
    }

    //! GET /stream answers `count` pieces, piece(0) to piece(count - 1), as one streamed answer.
    void add_stream(int count, std::function<std::string(int)> piece, std::string content_type) {
        router_.add("GET", "/stream", [count, piece, content_type](Request&) {
            // The source may be copied, so the counter is shared between the copies. Each request
            // makes a new counter and starts again at piece(0).
            auto next = std::make_shared<int>(0);
            return Response::streamed(
                [next, count, piece](std::string& out) {
                    out += piece(*next);
                    // True asks for another call; the bytes appended along with false are still
                    // sent. With a count of 3 the calls return true, true, false and give pieces
                    // 0, 1 and 2.
                    return ++*next < count;
                },
                content_type);
        });
    }

    // Returns a copy made under the lock, so a test can examine it while the server goes on
    // logging.
    std::vector<std::string> errors() {
        std::scoped_lock lock(mutex_);
        return errors_;
    }
    std::vector<std::string> access() {
        std::scoped_lock lock(mutex_);
        return access_;
    }

    // Shared with the server's threads from start() on, through the this pointer held by the
    // endpoint.
    Router router_;
    std::unique_ptr<Server> server_;
    std::mutex mutex_;
    std::vector<std::string> errors_;  // guarded by mutex_
    std::vector<std::string> access_;  // guarded by mutex_
};

TEST_F(ServerTest, AnswersSeveralRequestsOnOneConnection) {
    router_.add("GET", "/peer", [](Request& r) {
        return Response::json(R"({"port":)" + std::to_string(r.peer_port) + "}");
    });
    router_.add("POST", "/echo", [](Request& r) { return Response::text(r.body); });
    start();
    TestClient client(port());
    // A connection keeps its local port for life. The same number in each answer therefore shows
    // that the requests came over one connection, and not over a new one each time.
    const std::string expected = R"({"port":)" + std::to_string(client.local_port()) + "}";
    for (int i = 0; i < 3; ++i) {
        const auto answer = client.request("GET", "/peer");
        ASSERT_FALSE(answer.ec) << answer.ec.message();
        EXPECT_EQ(answer.status(), 200);
        EXPECT_EQ(answer.message.body(), expected);
        EXPECT_TRUE(answer.message.keep_alive());
        EXPECT_FALSE(answer.header("Date").empty());
    }
    const auto echo = client.request("POST", "/echo", "payload");
    EXPECT_EQ(echo.message.body(), "payload");

    // Read straight after the last answer, with no wait: the test relies on a request being logged
    // before its answer has fully reached the client. Three GETs and one POST make the four lines.
    const auto lines = access();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "127.0.0.1:" + std::to_string(client.local_port()) +
                            R"( - "GET /peer HTTP/1.1" 200)");
}

TEST_F(ServerTest, HandlerSeesTheWholeRequest) {
    // The handler writes the copy on a server thread and the test reads it on its own, so both
    // sides take this mutex.
    std::mutex seen_mutex;
    Request seen;
    router_.add("POST", "/items/{name}", [&](Request& r) {
        std::scoped_lock lock(seen_mutex);
        seen = r;
        return Response::text("ok");
    });
    start();
    TestClient client(port());
    const auto answer = client.request("POST", "/items/a%20b%D1%8F?x=1&flag&x=2", "body bytes",
                                       {{"X-Custom", "v"}});
    ASSERT_EQ(answer.status(), 200);

    std::scoped_lock lock(seen_mutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/items/a%20b%D1%8F?x=1&flag&x=2");
    // The path is decoded while the target stays as sent: %20 becomes a space and %D1%8F one
    // Cyrillic letter.
    EXPECT_EQ(seen.path, "/items/a bя");
    // Repeated names are kept in the order they were sent, and "flag", which has no equals sign,
    // gets an empty value. Asked for a single value of x, query_value() gives the last one, "2".
    EXPECT_EQ(seen.query, (QueryParams{{"x", "1"}, {"flag", ""}, {"x", "2"}}));
    EXPECT_EQ(seen.query_value("x"), "2");
    EXPECT_EQ(seen.path_param("name"), "a bя");
    // Sent as X-Custom and asked for in lower case: header names are compared without regard to
    // case, as the HOST lookup below shows too.
    EXPECT_EQ(seen.headers.get("x-custom"), "v");
    EXPECT_EQ(seen.headers.get("HOST"), client.host());
    EXPECT_EQ(seen.body, "body bytes");
    EXPECT_EQ(seen.peer_address, "127.0.0.1");
    EXPECT_EQ(seen.peer_port, client.local_port());
    ASSERT_NE(seen.route, nullptr);
    EXPECT_EQ(seen.route->path, "/items/{name}");
}

TEST_F(ServerTest, UnknownPathsAndMethodsGetJsonAnswersThroughTheLayers) {
    router_.add("GET", "/thing", [](Request&) { return Response::text("thing"); });
    router_.add("POST", "/thing", [](Request&) { return Response::text("posted"); });
    start();
    TestClient client(port());

    const auto missing = client.request("GET", "/nothing");
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.message.body(), R"({"detail":"Not Found"})");
    EXPECT_EQ(missing.header("Content-Type"), "application/json");
    // The router makes this answer itself, with no handler involved, yet it passes through the
    // layer like any other.
    EXPECT_EQ(missing.header("X-Layer"), "seen");

    const auto wrong = client.request("DELETE", "/thing");
    EXPECT_EQ(wrong.status(), 405);
    EXPECT_EQ(wrong.message.body(), R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(wrong.header("Content-Type"), "application/json");
    EXPECT_EQ(wrong.header("Allow"), "GET, POST");
    EXPECT_EQ(wrong.header("X-Layer"), "seen");

    // HEAD gets the header alone, and the connection stays in step for the next request.
    ASSERT_FALSE(client.send("HEAD", "/thing"));
    const auto head = client.read_head();
    EXPECT_EQ(head.status(), 405);
    // The length is that of the body a GET would have got: 11 characters up to the message, 18 for
    // "Method Not Allowed" and 2 to close the JSON. An ordinary read would wait for those 31
    // bytes, hence read_head().
    EXPECT_EQ(head.header("Content-Length"), "31");
    EXPECT_TRUE(head.message.body().empty());
    // Any body bytes sent after the HEAD answer would be taken for the start of this one, so a
    // correct answer here shows that none were.
    EXPECT_EQ(client.request("GET", "/thing").message.body(), "thing");
}

TEST_F(ServerTest, RefusesHostsThatAreNotLoopbackBeforeRouting) {
    // Counts the handler's runs, which the status alone cannot show: a refusal made after routing
    // would look the same to the client.
    std::atomic<int> calls{0};
    router_.add("GET", "/ping", [&](Request&) {
        ++calls;
        return Response::json(R"({"status":"ok"})");
    });
    start();
    struct Case {
        std::string host_lines;
        int status;
    };
    // The name decides and the port does not, as [::1] with a port unrelated to this server
    // passes. The name must match as a whole, so a loopback name used as a prefix is refused. An
    // empty, a missing and a repeated Host are refused as well, the last even though its first
    // value is acceptable.
    const Case cases[] = {
        {"Host: 127.0.0.1:" + std::to_string(port()) + "\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: localhost:" + std::to_string(port()) + "\r\n", 200},
        {"Host: [::1]:55080\r\n", 200},
        {"Host: evil.example\r\n", 400},
        {"Host: 127.0.0.1.evil.example\r\n", 400},
        {"Host: localhost.evil.example:" + std::to_string(port()) + "\r\n", 400},
        {"Host: \r\n", 400},
        {"", 400},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
    };
    int passed = 0;
    for (const auto& c : cases) {
        // A new connection for each case, because the server closes one after refusing its host.
        TestClient client(port());
        // Written as raw bytes, since the cases need a missing, an empty and a doubled Host line,
        // which must reach the server exactly as given.
        ASSERT_FALSE(client.write("GET /ping HTTP/1.1\r\n" + c.host_lines + "\r\n"));
        const auto answer = client.read();
        EXPECT_EQ(answer.status(), c.status) << c.host_lines;
        if (c.status == 400) {
            EXPECT_EQ(answer.message.body(), R"({"detail":"Invalid host header"})");
            EXPECT_TRUE(client.closed_by_server());
        } else {
            ++passed;
        }
    }
    // Four of the ten cases are accepted, so the handler must have run exactly four times.
    EXPECT_EQ(calls.load(), passed);
}

TEST_F(ServerTest, LimitsHeaderAndBodySizes) {
    router_.add("POST", "/echo", [](Request& r) { return Response::text(r.body); });
    ServerOptions options;
    // The oversized header line holds 8000 letters, well above this limit, while the heads of the
    // other cases stay far below it. That way each case meets only the limit it is meant for.
    options.header_limit = 4096;
    options.body_limit = 1000;
    start(options);
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        std::string name;
        std::string raw;
        int status;
        std::string body;
    };
    // Both limits on the body are tried one byte over. The declared length of 1001 is refused from
    // the header alone, as no body follows it. The chunked body announces no total: 3e8 is
    // hexadecimal for 1000, and the next chunk adds one byte. Exactly 1000 bytes are accepted, so
    // the limit is inclusive.
    const Case cases[] = {
        {"header too large",
         "POST /echo HTTP/1.1\r\n" + host + "X-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431,
         R"({"detail":"Request Header Fields Too Large"})"},
        {"declared body too large",
         "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n", 413,
         R"({"detail":"Request Entity Too Large"})"},
        {"chunked body too large",
         "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" +
             std::string(1000, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
         413, R"({"detail":"Request Entity Too Large"})"},
        {"malformed request", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", 400,
         R"({"detail":"Bad Request"})"},
        {"body at the limit",
         "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'y'),
         200, std::string(1000, 'y')},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        ASSERT_FALSE(client.write(c.raw)) << c.name;
        const auto answer = client.read();
        EXPECT_EQ(answer.status(), c.status) << c.name;
        EXPECT_EQ(answer.message.body(), c.body) << c.name;
        if (c.status == 200) {
            EXPECT_TRUE(answer.message.keep_alive()) << c.name;
        } else {
            // After a refusal part of the request may still be unread, and those bytes could not
            // be told from a new request, so the connection cannot be used again.
            EXPECT_FALSE(answer.message.keep_alive()) << c.name;
            EXPECT_TRUE(client.closed_by_server()) << c.name;
        }
    }
}

// A request whose body length cannot be told for sure would have its body read as the next
// request on the connection (request smuggling): it is answered 400 and the connection closed,
// so the request that follows it in the same bytes is never answered.
TEST_F(ServerTest, RefusesRequestsWhoseBodyLengthIsUnclearAndCloses) {
    std::atomic<int> smuggled{0};
    std::atomic<int> posted{0};
    router_.add("POST", "/echo", [&](Request& r) {
        ++posted;
        return Response::text(r.body);
    });
    router_.add("GET", "/smuggled", [&](Request&) {
        ++smuggled;
        return Response::text("smuggled");
    });
    start();
    const std::string next = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The length covers the following request exactly, 43 bytes. A server that went by it would
    // take that request for the body, and one that went by the other framing header would answer
    // it as a second request. The two counters and the closed connection rule out both.
    const std::string length = "Content-Length: " + std::to_string(next.size()) + "\r\n";
    struct Case {
        std::string name;
        std::string version;
        std::string framing;  // header lines
        std::string body;     // what comes before the next request
    };
    // The HTTP/1.0 cases ask for keep-alive, because that version closes by default and the close
    // would then prove nothing. The first of them has a correctly chunked body and is still
    // refused, as the coding does not belong to that version.
    const Case cases[] = {
        {"unknown coding", "1.1", "Transfer-Encoding: xchunked\r\n", ""},
        {"chunked not last", "1.1", "Transfer-Encoding: chunked, identity\r\n", ""},
        {"no chunked at all", "1.1", "Transfer-Encoding: gzip\r\n", ""},
        {"chunked twice", "1.1", "Transfer-Encoding: chunked, chunked\r\n", ""},
        {"empty coding", "1.1", "Transfer-Encoding: \r\n", ""},
        {"coding, then a length", "1.1", "Transfer-Encoding: gzip\r\n" + length, ""},
        {"length, then a coding", "1.1", length + "Transfer-Encoding: gzip\r\n", ""},
        {"length and chunked", "1.1", length + "Transfer-Encoding: chunked\r\n", ""},
        {"chunked and length", "1.1", "Transfer-Encoding: chunked\r\n" + length, ""},
        {"two lengths", "1.1", length + "Content-Length: 0\r\n", ""},
        {"a list of lengths", "1.1", "Content-Length: 0, " + std::to_string(next.size()) + "\r\n",
         ""},
        {"a coding from HTTP/1.0", "1.0",
         "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"},
        {"an unknown coding from HTTP/1.0", "1.0",
         "Connection: keep-alive\r\nTransfer-Encoding: gzip\r\n", ""},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        // Sent in one write, so the second request follows directly on the first, and closing
        // without answering it is a decision of the server rather than a matter of timing.
        ASSERT_FALSE(client.write("POST /echo HTTP/" + c.version + "\r\nHost: 127.0.0.1\r\n" +
                                  c.framing + "\r\n" + c.body + next))
            << c.name;
        const auto answer = client.read();
        EXPECT_EQ(answer.status(), 400) << c.name;
        EXPECT_EQ(answer.message.body(), R"({"detail":"Bad Request"})") << c.name;
        EXPECT_FALSE(answer.message.keep_alive()) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    // The refusal comes before routing: not even the first request reaches its handler.
    EXPECT_EQ(posted.load(), 0);
    EXPECT_EQ(smuggled.load(), 0);

    // The same bytes, well framed, are two requests, both answered.
    TestClient client(port());
    ASSERT_FALSE(
        client.write("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                     next));
    // One read for each answer, in the order of the requests. This shows that the refusals above
    // came from the framing, and not from two requests being sent together.
    EXPECT_EQ(client.read().message.body(), "abc");
    EXPECT_EQ(client.read().message.body(), "smuggled");
    EXPECT_EQ(smuggled.load(), 1);
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
    router_.add("POST", "/echo", [](Request& r) { return Response::text(r.body); });
    start();
    TestClient client(port());
    ASSERT_FALSE(
        client.write("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n"));
    // The client holds back the five body bytes until this interim answer comes. A server that
    // waited for the body first would leave both sides waiting.
    EXPECT_EQ(client.read().status(), 100);
    ASSERT_FALSE(client.write("hello"));
    // The same request now gets its final answer, so two reads belong to one request.
    const auto answer = client.read();
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.message.body(), "hello");
}

TEST_F(ServerTest, StreamsManyChunksInFullAndKeepsTheConnection) {
    constexpr int k_pieces = 120;
    auto piece = [](int i) {
        // A full chunk of one letter plus the piece's number. The few extra digits push each piece
        // just over the chunk size, which forces a split, and they tell apart pieces with the same
        // letter, such as 0 and 26.
        return std::string(k_chunk_size, char('a' + i % 26)) + std::to_string(i);
    };
    add_stream(k_pieces, piece, "application/json");
    add_ping();
    start();
    std::string expected;
    for (int i = 0; i < k_pieces; ++i) expected += piece(i);

    TestClient client(port());
    // The client offers compression so that the empty Content-Encoding below means something.
    const auto answer = client.request("GET", "/stream", {}, {{"Accept-Encoding", "gzip, br"}});
    ASSERT_FALSE(answer.ec) << answer.ec.message();
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Content-Encoding"), "");
    // A call's bytes go out as chunks of k_chunk_size at most: two for each piece here.
    EXPECT_EQ(answer.chunks, std::size_t{2 * k_pieces});
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both long bodies on a failure.
    EXPECT_TRUE(answer.message.body() == expected);
    // Another answer on the same connection shows that the stream was properly ended by its last
    // chunk.
    EXPECT_EQ(client.request("GET", "/ping").status(), 200);
}

TEST_F(ServerTest, StreamsToHttp10ClientsUntilTheConnectionCloses) {
    router_.add("GET", "/stream", [](Request&) {
        // Counts down from 3: the calls add part3, part2 and part1 and return true, true and, once
        // the counter reaches 0, false.
        auto left = std::make_shared<int>(3);
        return Response::streamed(
            [left](std::string& out) {
                out += "part" + std::to_string(*left) + ";";
                return --*left > 0;
            },
            "text/plain");
    });
    start();
    TestClient client(port());
    ASSERT_FALSE(client.write("GET /stream HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    const auto answer = client.read();
    ASSERT_FALSE(answer.ec) << answer.ec.message();
    // HTTP/1.0 has no chunked coding, so the body goes out as it is and the end of the connection
    // marks its end. The client reads until then and must see no error.
    EXPECT_EQ(answer.message.body(), "part3;part2;part1;");
    EXPECT_EQ(answer.header("Transfer-Encoding"), "");
}

TEST_F(ServerTest, SourceThatThrowsCutsTheAnswerAndTheServerGoesOn) {
    auto probe = std::make_shared<ReleaseProbe>();
    auto released = probe->released.get_future();
    router_.add("GET", "/broken", [&probe](Request&) {
        auto calls = std::make_shared<int>(0);
        return Response::streamed(
            [calls, probe = std::move(probe)](std::string& out) -> bool {
                // Three calls give pieces 0 to 2 and the fourth throws. By then status 200 has
                // been sent, so the error can no longer become a 500.
                if (*calls == 3) throw std::runtime_error("source broke");
                out += "piece" + std::to_string((*calls)++) + ";";
                return true;
            },
            "application/json");
    });
    add_ping();
    start();
    {
        TestClient client(port());
        const auto answer = client.request("GET", "/broken");
        EXPECT_EQ(answer.status(), 200);
        // The connection ends without the closing chunk, which is how the client can tell a cut
        // answer from a complete one.
        EXPECT_EQ(answer.ec, bhttp::error::partial_message) << answer.ec.message();
        EXPECT_EQ(answer.message.body(), "piece0;piece1;piece2;");
    }
    // Waits for the source to be destroyed before looking at the log, as the client may see the
    // cut earlier than that. The test relies on the error being logged by then.
    ASSERT_EQ(released.wait_for(k_safety), std::future_status::ready);
    EXPECT_THAT(errors(), ::testing::Contains(HasSubstr("cut by an error: source broke")));
    TestClient again(port());
    EXPECT_EQ(again.request("GET", "/ping").status(), 200);
}

TEST_F(ServerTest, ClientThatLeavesStopsTheSource) {
    std::atomic<int> calls{0};
    auto probe = std::make_shared<ReleaseProbe>();
    auto released = probe->released.get_future();
    router_.add("GET", "/forever", [&](Request&) {
        return Response::streamed(
            [&calls, probe = std::move(probe)](std::string& out) {
                ++calls;
                out.append(k_chunk_size, 'x');
                return true;
            },
            "application/json");
    });
    add_ping();
    start();
    {
        TestClient client(port());
        ASSERT_FALSE(client.send("GET", "/forever"));
        TestClient::Parser parser;
        // Reads the header and some of the body, then leaves the rest unread. Each call yields one
        // chunk size, so three chunk sizes need at least the three calls that are checked below.
        ASSERT_FALSE(client.read_header_and_some(parser, 3 * k_chunk_size));
        client.close();
    }
    ASSERT_EQ(released.wait_for(k_safety), std::future_status::ready);
    // Taken once the source is gone. The same number after another complete request shows that no
    // call came later.
    const int at_release = calls.load();
    EXPECT_GE(at_release, 3);
    TestClient other(port());
    EXPECT_EQ(other.request("GET", "/ping").status(), 200);
    EXPECT_EQ(calls.load(), at_release);
}

// Waits in a handler or chunk source until the work is cancelled; false when it never is.
bool wait_for_cancel() {
    const auto until = std::chrono::steady_clock::now() + k_safety;
    while (!util::cancel_requested()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ServerTest, AClientThatClosesCancelsTheHandlerAndTheSourceRunningForIt) {
    std::promise<void> handler_entered, source_entered;
    std::promise<bool> handler_cancelled, source_cancelled;
    router_.add("GET", "/walk", [&](Request& request) {
        handler_entered.set_value();
        const bool cancelled = wait_for_cancel();
        // The cancellation has to show in both places: in the check that wait_for_cancel() polls
        // and in the stop token the request carries.
        handler_cancelled.set_value(cancelled && request.stop_token.stop_requested());
        return Response::text("late");
    });
    router_.add("GET", "/stream", [&](Request&) {
        auto calls = std::make_shared<int>(0);
        return Response::streamed(
            [&, calls](std::string& out) {
                // The first call returns data at once, so the client has the header and five bytes
                // in hand before the second call blocks. The close then falls while the source
                // itself is running.
                if ((*calls)++ == 0) {
                    out = "first";
                    return true;
                }
                source_entered.set_value();
                source_cancelled.set_value(wait_for_cancel());
                // Ends the source with the cancellation's own exception. The empty error list at
                // the end shows that this is not logged as a source that broke.
                util::throw_if_cancelled();
                return false;
            },
            "text/plain");
    });
    add_ping();
    start();
    {
        TestClient client(port());
        ASSERT_FALSE(client.send("GET", "/walk"));
        // The client closes only after the handler has begun; otherwise the close could be seen
        // before there was anything running to cancel.
        ASSERT_EQ(handler_entered.get_future().wait_for(k_safety), std::future_status::ready);
        client.close();
    }
    auto handler_result = handler_cancelled.get_future();
    ASSERT_EQ(handler_result.wait_for(k_safety), std::future_status::ready);
    EXPECT_TRUE(handler_result.get());
    {
        TestClient client(port());
        ASSERT_FALSE(client.send("GET", "/stream"));
        TestClient::Parser parser;
        // Five is the length of "first", so this returns without needing anything from the second
        // call, which sends nothing.
        ASSERT_FALSE(client.read_header_and_some(parser, 5));
        ASSERT_EQ(source_entered.get_future().wait_for(k_safety), std::future_status::ready);
        client.close();
    }
    auto source_result = source_cancelled.get_future();
    ASSERT_EQ(source_result.wait_for(k_safety), std::future_status::ready);
    EXPECT_TRUE(source_result.get());
    TestClient other(port());
    EXPECT_EQ(other.request("GET", "/ping").status(), 200);
    // A cancelled source is nobody's failure.
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

TEST_F(ServerTest, RequestsSentWhileAHandlerRunsAreKeptAndDoNotCancelIt) {
    std::promise<void> entered, go;
    Release release(go);
    // A shared future can be waited on by several threads and more than once, and waiting after
    // the promise is fulfilled returns at once.
    std::shared_future<void> go_signal = go.get_future().share();
    std::atomic<bool> cancelled{false};
    router_.add("GET", "/slow", [&](Request& request) {
        entered.set_value();
        go_signal.wait();
        // Read after the wait, when the later requests have had time to arrive: bytes from the
        // client are not to be taken for its leaving.
        cancelled = request.stop_token.stop_requested();
        return Response::text("slow");
    });
    router_.add("POST", "/echo", [](Request& r) { return Response::text(r.body); });
    start();
    TestClient client(port());
    ASSERT_FALSE(client.send("GET", "/slow"));
    ASSERT_EQ(entered.get_future().wait_for(k_safety), std::future_status::ready);
    // Two more requests while the first is answered, the second larger than one read.
    ASSERT_FALSE(client.send("POST", "/echo", "one"));
    const std::string big(100'000, 'b');
    ASSERT_FALSE(client.send("POST", "/echo", big));
    // Gives the server time to read the waiting requests while the handler is still held. Nothing
    // signals that moment, so a pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.open();
    // Answers come in the order the requests were sent. The large body must come back whole,
    // although its bytes began to arrive while another request was being handled.
    EXPECT_EQ(client.read().message.body(), "slow");
    EXPECT_EQ(client.read().message.body(), "one");
    EXPECT_EQ(client.read().message.body(), big);
    EXPECT_FALSE(cancelled);
}

// Whole answers leave from the worker that made them, as far as the socket takes them, and the
// connection's own thread writes the rest: every byte arrives once and in order, whatever the
// size, while the client reads late, with requests waiting behind, and with the client asking to
// close.
TEST_F(ServerTest, WholeAnswersOfAnySizeArriveInFullAndInOrder) {
    // Bytes that differ with their position, so that a piece lost, sent twice or moved shows.
    auto body_of = [](std::size_t size) {
        std::string body;
        body.reserve(size);
        for (std::size_t i = 0; body.size() < size; ++i) body += std::to_string(i) + ",";
        body.resize(size);
        return body;
    };
    router_.add("GET", "/sized", [&](Request& request) {
        return Response::text(body_of(std::stoul(std::string(*request.query_value("n")))));
    });
    start();
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;  // sent at once, read after a pause
    };
    // The large sizes are several MiB, chosen so that the socket cannot take the answer in one go
    // while nobody reads. The small ones behind them must wait until the rest has been written.
    const Case cases[] = {
        {"empty and small", {0, 1, 1000}},
        {"larger than the socket takes, then small", {8 << 20, 10, 300'000}},
        {"several large", {3 << 20, 5 << 20, 2 << 20}},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        for (const std::size_t size : c.sizes) {
            ASSERT_FALSE(client.send("GET", "/sized?n=" + std::to_string(size))) << c.name;
        }
        // While the client sleeps the socket buffers fill, so that a large answer is held up
        // half-way instead of being drained as fast as it is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const std::size_t size : c.sizes) {
            const auto answer = client.read();
            ASSERT_FALSE(answer.ec) << c.name << ": " << answer.ec.message();
            EXPECT_EQ(answer.status(), 200) << c.name;
            // The declared length is checked as well as the bytes, since the next answer on the
            // connection is found by it.
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(size)) << c.name;
            EXPECT_TRUE(answer.message.body() == body_of(size)) << c.name << ", size " << size;
            EXPECT_TRUE(answer.message.keep_alive()) << c.name;
        }
        // A client that asks to close gets the whole answer, then the end of the connection.
        ASSERT_FALSE(client.send("GET", "/sized?n=" + std::to_string(4 << 20), {},
                                 {{"Connection", "close"}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto last = client.read();
        EXPECT_TRUE(last.message.body() == body_of(4 << 20)) << c.name;
        EXPECT_FALSE(last.message.keep_alive()) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    // A client that leaves without reading a large answer costs the server nothing.
    {
        // Sixteen MiB are asked for and none are read, so the server still has bytes to write when
        // the connection goes away. This must neither be logged as an error nor disturb the next
        // client.
        TestClient gone(port());
        ASSERT_FALSE(gone.send("GET", "/sized?n=" + std::to_string(16 << 20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gone.close();
    }
    TestClient after(port());
    EXPECT_TRUE(after.request("GET", "/sized?n=5").message.body() == body_of(5));
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

TEST_F(ServerTest, SlowHandlersAndStreamsDoNotHoldUpOtherRequests) {
    std::promise<void> slow_entered, stream_entered, go;
    Release release(go);
    std::shared_future<void> go_signal = go.get_future().share();
    router_.add("GET", "/slow", [&](Request&) {
        slow_entered.set_value();
        go_signal.wait();
        return Response::text("slow");
    });
    router_.add("GET", "/stream", [&](Request&) {
        auto calls = std::make_shared<int>(0);
        return Response::streamed(
            [&, calls](std::string& out) {
                // Blocks on the second call, after one chunk has gone out, so the stream is held
                // in the middle. Each call adds one "s" and the third returns false, which gives
                // "sss".
                if ((*calls)++ == 1) {
                    stream_entered.set_value();
                    go_signal.wait();
                }
                out += "s";
                return *calls < 3;
            },
            "text/plain");
    });
    router_.add("GET", "/fast", [](Request&) { return Response::text("fast"); });
    ServerOptions options;
    options.io_threads = 1;
    // One worker more than the two that are held, so the fast request has a thread to run on. With
    // two it would have to wait for the release.
    options.worker_threads = 3;
    start(options);

    TestClient slow(port());
    TestClient stream(port());
    ASSERT_FALSE(slow.send("GET", "/slow"));
    ASSERT_FALSE(stream.send("GET", "/stream"));
    // Both must be inside their blocking code before the fast request is sent; otherwise it might
    // be answered before anything was held up.
    ASSERT_EQ(slow_entered.get_future().wait_for(k_safety), std::future_status::ready);
    ASSERT_EQ(stream_entered.get_future().wait_for(k_safety), std::future_status::ready);

    // Both are held inside their code; another request is still answered.
    TestClient fast(port());
    EXPECT_EQ(fast.request("GET", "/fast").message.body(), "fast");

    release.open();
    EXPECT_EQ(slow.read().message.body(), "slow");
    EXPECT_EQ(stream.read().message.body(), "sss");
}

// Handlers run on the threads that also do the I/O, but never more of them at once than
// worker_threads: the others wait their turn, in order, and the threads kept for I/O go on
// closing idle connections and seeing clients leave meanwhile.
TEST_F(ServerTest, HandlersBeyondTheWorkerCountWaitTheirTurnWhileTheIoGoesOn) {
    std::promise<void> go;
    Release release(go);
    std::shared_future<void> go_signal = go.get_future().share();
    // Shared with the handlers, which may outlive a failed assertion here.
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0, most = 0;       // guarded by mutex
        std::vector<std::string> order;  // guarded by mutex: the handlers in the order they began
        std::vector<bool> cancelled;     // guarded by mutex: whether each one began cancelled
    };
    auto seen = std::make_shared<Seen>();
    // The state and the future are captured by value, so a handler still blocked when the test
    // ends refers to no local of the test.
    router_.add("GET", "/block", [seen, go_signal](Request& request) {
        {
            std::scoped_lock lock(seen->mutex);
            // The count is raised and compared under one lock, so the maximum cannot miss two
            // handlers that start together.
            seen->most = std::max(seen->most, ++seen->running);
            seen->order.emplace_back(*request.query_value("n"));
            seen->cancelled.push_back(request.stop_token.stop_requested());
        }
        seen->changed.notify_all();
        go_signal.wait();
        {
            std::scoped_lock lock(seen->mutex);
            --seen->running;
        }
        seen->changed.notify_all();
        return Response::text(std::string(*request.query_value("n")));
    });
    auto wait_until = [&](auto done) {
        std::unique_lock lock(seen->mutex);
        // The condition is evaluated with the lock held, so callers may read the guarded fields in
        // it without locking again. The result is false when the time runs out first.
        return seen->changed.wait_for(lock, k_safety, done);
    };
    auto entered = [&](std::size_t count) {
        return wait_until([&] { return seen->order.size() >= count; });
    };
    ServerOptions options;
    options.io_threads = 1;
    options.worker_threads = 2;
    // Long enough for the requests to be sent one by one, yet short enough to watch an idle
    // connection being closed. The connections waiting for a handler stay open past it and still
    // get their answers.
    options.idle_timeout = std::chrono::milliseconds(300);
    start(options);

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TestClient>(port()));
        ASSERT_FALSE(clients.back()->send("GET", "/block?n=" + std::to_string(i)));
        // Each request in its turn, so that the order they wait in is known.
        if (i < 2) {
            // The first two requests get a worker and report it. The later ones only queue, which
            // gives no signal, so the short pause after each send is what keeps their order.
            ASSERT_TRUE(entered(i + 1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every handler thread is held: an idle connection is still closed in time, and a client
    // that leaves while its request waits is seen.
    TestClient idle(port());
    EXPECT_TRUE(idle.closed_by_server());
    // The fourth client leaves while its request is still queued, before its handler has begun.
    clients[3]->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::scoped_lock lock(seen->mutex);
        // After all this, still only the two workers are occupied and no queued handler has
        // started, although the idle connection was closed in the meantime.
        EXPECT_EQ(seen->running, 2);
        EXPECT_EQ(seen->order.size(), 2U);
    }
    release.open();
    // Only the first three clients are still there to read. Their answers carry the number they
    // sent, so a mix-up between connections would show.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clients[i]->read().message.body(), std::to_string(i)) << i;
    }
    // The request of the client that left has its turn last, knowing that no one waits for it.
    ASSERT_TRUE(wait_until([&] { return seen->order.size() == 4 && seen->running == 0; }));
    std::scoped_lock lock(seen->mutex);
    EXPECT_EQ(seen->most, 2);
    EXPECT_EQ(seen->order, (std::vector<std::string>{"0", "1", "2", "3"}));
    // The fourth handler still runs, but it finds its stop token set from the start, because its
    // client left while it was queued.
    EXPECT_EQ(seen->cancelled, (std::vector<bool>{false, false, false, true}));
}

TEST_F(ServerTest, EscapedErrorsBecomePlain500s) {
    router_.add("GET", "/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
    router_.add("GET", "/odd", [](Request&) {
        Response response = Response::text("odd");
        // The handler returns normally here, and the failure appears only when the server has to
        // send a status that HTTP does not allow. It gets the same answer as a thrown exception.
        response.status = 42;
        return response;
    });
    add_ping();
    start();
    TestClient client(port());
    for (const std::string target : {"/boom", "/odd"}) {
        const auto answer = client.request("GET", target);
        EXPECT_EQ(answer.status(), 500) << target;
        // The text is fixed and the exception's message stays out of it; that goes to the log
        // alone. The connection remains usable, as both targets and the final ping share one
        // client.
        EXPECT_EQ(answer.message.body(), "Internal Server Error") << target;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << target;
    }
    // Requires exactly these two entries in this order, so the successful ping must not log
    // anything and neither error may be logged twice.
    EXPECT_THAT(errors(), ::testing::ElementsAre(HasSubstr("GET /boom: boom"),
                                                 HasSubstr("invalid status 42")));
    EXPECT_EQ(client.request("GET", "/ping").status(), 200);
}

TEST_F(ServerTest, NeverCompressesAndNamesContentTypes) {
    // A long run of one letter compresses very well, so a server that compressed at all would be
    // expected to do it here.
    const std::string big(20000, 'j');
    router_.add("GET", "/json", [&](Request&) { return Response::json("\"" + big + "\""); });
    router_.add("GET", "/xml", [&](Request&) { return Response::xml("<a>" + big + "</a>"); });
    start();
    struct Case {
        std::string target;
        std::string type;
        std::string body;
    };
    const Case cases[] = {
        {"/json", "application/json", "\"" + big + "\""},
        {"/xml", "text/xml; charset=utf-8", "<a>" + big + "</a>"},
    };
    TestClient client(port());
    for (const auto& c : cases) {
        const auto answer =
            client.request("GET", c.target, {}, {{"Accept-Encoding", "gzip, deflate, br"}});
        EXPECT_EQ(answer.header("Content-Type"), c.type);
        EXPECT_EQ(answer.header("Content-Encoding"), "");
        // The length must be that of the plain body, for /json 20002 bytes: the 20000 letters and
        // two quotes.
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_TRUE(answer.message.body() == c.body) << c.target;
    }
}

TEST_F(ServerTest, BindFailureNamesTheSystemReason) {
    add_ping();
    start();
    ServerOptions options;
    // The port the first server already holds, which makes the bind fail for certain.
    options.port = port();
    try {
        // The failure comes out of the constructor, so the caller never gets a server that is not
        // listening.
        Server second(options, [](Request&) { return Response{}; });
        FAIL() << "a second server bound the same port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        // The text has to name the address as well as the reason, so that the message alone tells
        // which port was taken.
        EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(port())));
        EXPECT_THAT(e.what(), HasSubstr("Address already in use"));
    }
    // The failed attempt must leave the first server and its listening socket as they were.
    TestClient client(port());
    EXPECT_EQ(client.request("GET", "/ping").status(), 200);
}

TEST_F(ServerTest, ClosesIdleConnections) {
    add_ping();
    ServerOptions options;
    options.idle_timeout = std::chrono::milliseconds(50);
    start(options);
    // Two ways of being idle: this client never sends a byte, and the next one falls silent after
    // a complete answer. Both are closed by the same time-out.
    TestClient silent(port());
    EXPECT_TRUE(silent.closed_by_server());
    TestClient done(port());
    EXPECT_EQ(done.request("GET", "/ping").status(), 200);
    EXPECT_TRUE(done.closed_by_server());
}

// A number for each thread that asks, never given twice: thread ids are reused once a thread
// has ended.
int thread_serial() {
    static std::atomic<int> next{0};
    // Set the first time a thread calls this and kept for that thread's life. The atomic counter
    // gives 1 to the first caller, 2 to the next, in the order of their first calls.
    thread_local const int serial = ++next;
    return serial;
}

TEST_F(ServerTest, RenewedThreadsTakeOverOpenConnectionsAndStreams) {
    router_.add("GET", "/serial",
                [](Request&) { return Response::text(std::to_string(thread_serial())); });
    constexpr int k_pieces = 256;  // 16 MiB: more than the sockets hold
    auto piece = [](int i) { return std::string(k_chunk_size, char('a' + i % 26)); };
    add_stream(k_pieces, piece, "text/plain");
    ServerOptions options;
    options.io_threads = 1;
    options.worker_threads = 2;
    start(options);
    // Asks twenty times because one answer names only the thread that happened to serve it. The
    // set gathers the serials of the threads that answered.
    auto serials = [](TestClient& client) {
        std::set<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            const auto answer = client.request("GET", "/serial");
            EXPECT_EQ(answer.status(), 200);
            seen.insert(answer.message.body());
        }
        return seen;
    };
    TestClient client(port());
    const std::set<std::string> before = serials(client);
    // A stream that waits for its reader while the threads change.
    TestClient reader(port());
    ASSERT_FALSE(reader.send("GET", "/stream"));
    // Time for the stream to fill the socket buffers and stall, since the reader takes nothing
    // yet. The renewal then meets an answer that is half sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    server_->renew_threads();
    // Goes over the connection opened before the renewal, so the new threads must have taken it
    // over.
    const std::set<std::string> after = serials(client);
    std::vector<std::string> both;
    // The algorithm needs sorted ranges, which std::set provides. A serial found in both sets
    // would mean that an old thread is still answering.
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                          std::back_inserter(both));
    EXPECT_THAT(both, ::testing::IsEmpty());
    std::string expected;
    for (int i = 0; i < k_pieces; ++i) expected += piece(i);
    const auto answer = reader.read();
    ASSERT_FALSE(answer.ec) << answer.ec.message();
    // The stream began under the old threads and most of it is read after the change, so a
    // comparison of the whole body shows any piece lost or repeated on the way.
    EXPECT_TRUE(answer.message.body() == expected);
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

TEST_F(ServerTest, ThreadsAreNotRenewedWhileAHandlerRuns) {
    std::promise<void> go;
    Release release(go);
    std::shared_future<void> go_signal = go.get_future().share();
    std::promise<void> entered;
    router_.add("GET", "/block", [go_signal, &entered](Request&) {
        entered.set_value();
        go_signal.wait();
        return Response::text(std::to_string(thread_serial()));
    });
    router_.add("GET", "/serial",
                [](Request&) { return Response::text(std::to_string(thread_serial())); });
    ServerOptions options;
    options.io_threads = 1;
    options.worker_threads = 1;
    start(options);
    std::set<std::string> serials;
    TestClient other(port());
    for (int i = 0; i < 10; ++i) serials.insert(other.request("GET", "/serial").message.body());
    TestClient blocked(port());
    ASSERT_FALSE(blocked.send("GET", "/block"));
    // The renewal must come while the handler is inside its wait, or there would be nothing to
    // prevent it.
    entered.get_future().wait();
    const auto start_time = std::chrono::steady_clock::now();
    server_->renew_threads();  // returns at once: the handler is not waited for
    // The bound is generous so that a busy machine does not fail the test. Had the call waited for
    // the handler it would never have returned, as the release comes only afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(5));
    release.open();
    const auto answer = blocked.read();
    ASSERT_EQ(answer.status(), 200);
    // The thread that ran the blocked handler counts too. One I/O thread and one worker make two
    // threads, so a renewal would have brought in further serials and could raise the set above
    // two.
    serials.insert(answer.message.body());
    for (int i = 0; i < 10; ++i) serials.insert(other.request("GET", "/serial").message.body());
    // Still the server's first two threads.
    EXPECT_LE(serials.size(), 2U);
    // Once stopped, there is nothing to renew.
    server_->stop();
    server_->renew_threads();
}

TEST_F(ServerTest, RequestsAreAnsweredWhileTheThreadsAreRenewedAgainAndAgain) {
    router_.add("POST", "/echo", [](Request& r) { return Response::text(r.body); });
    ServerOptions options;
    options.io_threads = 2;
    options.worker_threads = 4;
    start(options);
    std::atomic<bool> done{false};
    std::thread renewer([&] {
        // Renews every two milliseconds or so, for as long as the clients are sending, so that the
        // changes fall at many different points of a request.
        while (!done) {
            server_->renew_threads();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    constexpr int k_clients = 8, k_requests = 150;
    for (int c = 0; c < k_clients; ++c) {
        clients.emplace_back([&, c] {
            // Half the clients keep their connection, half open one per request.
            std::optional<TestClient> kept;
            for (int i = 0; i < k_requests; ++i) {
                std::optional<TestClient> own;
                TestClient& client =
                    c % 2 == 0 ? (kept ? *kept : kept.emplace(port())) : own.emplace(port());
                // Unique for each request, such as "3:17" for client 3 in round 17, so an answer
                // delivered to the wrong client or a repeated one is not counted as right.
                const std::string body = std::to_string(c) + ":" + std::to_string(i);
                const auto answer = client.request("POST", "/echo", body);
                if (!answer.ec && answer.status() == 200 && answer.message.body() == body) ++right;
            }
        });
    }
    // The clients are joined first, so the renewals last through every request. The flag must be
    // set before the renewer is joined, because its loop has no other end.
    for (auto& client : clients) client.join();
    done = true;
    renewer.join();
    EXPECT_EQ(right, k_clients * k_requests);
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

// The server's sockets on `port` whose client has closed and which the server has not closed
// yet (TCP state CLOSE_WAIT).
int sockets_left_by_clients(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char local_port[8];
    // The kernel's table gives ports as four upper-case hexadecimal digits, so 55080 is looked for
    // as ":D728". With the colon and the terminating zero that takes six of the eight bytes.
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::string line;
    int count = 0;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Only the local column is compared. The clients' own ends of these connections have the
        // server's port in the remote column and so are not counted.
        if (local.ends_with(local_port) && state == "08") ++count;
    }
    return count;
}

TEST_F(ServerTest, ConnectionsThatClientsCloseCloseAtOnceUnderLoad) {
    // Clients that close right after an answer, many at once on one I/O thread: the client's
    // close is often seen by the read that watches for it while the answer is still being
    // finished, and must not be forgotten there (the socket would wait for the idle time-out).
    const std::string body(16 * 1024, 'x');
    router_.add("GET", "/big", [&](Request&) { return Response::text(body); });
    ServerOptions options;
    options.io_threads = 1;
    start(options);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                // Destroyed at the end of each round, right after the answer was read, which
                // closes the connection while the server may still be finishing that request.
                TestClient client(port());
                if (client.request("GET", "/big").message.body() == body) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    // 64 clients with 20 rounds each make 1280 complete answers, so none may be lost to the early
    // closes.
    EXPECT_EQ(answered.load(), 64 * 20);
    int left = sockets_left_by_clients(port());
    // The last closes may still be under way, so the count is polled for about a second, 50 times
    // 20 ms, before a socket counts as left behind.
    for (int i = 0; i < 50 && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = sockets_left_by_clients(port());
    }
    EXPECT_EQ(left, 0);
}

TEST_F(ServerTest, StopLetsRunningRequestsEndAndClosesIdleConnections) {
    std::promise<void> entered, go;
    Release release(go);
    std::shared_future<void> go_signal = go.get_future().share();
    router_.add("GET", "/slow", [&](Request&) {
        entered.set_value();
        go_signal.wait();
        return Response::text("slow");
    });
    add_ping();
    start();
    const auto listening = port();
    TestClient idle(listening);
    ASSERT_EQ(idle.request("GET", "/ping").status(), 200);
    TestClient busy(listening);
    ASSERT_FALSE(busy.send("GET", "/slow"));
    ASSERT_EQ(entered.get_future().wait_for(k_safety), std::future_status::ready);

    // stop() waits for the running request, so it needs a thread of its own while the test goes
    // on. Up to the join only EXPECT checks are used: an ASSERT would return with the thread still
    // joinable, and its destructor would end the program.
    std::thread stopper([this] { server_->stop(); });
    // Seen while the slow handler is still held, so idle connections are closed at the start of
    // the stop and not after the last request.
    EXPECT_TRUE(idle.closed_by_server());
    bool refused = false;
    // The listening socket closes at some moment after stop() has begun, so the connection attempt
    // is repeated, for about five seconds at most.
    for (int i = 0; i < 500 && !refused; ++i) {
        refused = !test::can_connect(listening);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);

    release.open();
    const auto answer = busy.read();
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.message.body(), "slow");
    // The client did not ask for a close. The stopping server announces it in the answer and then
    // ends the connection.
    EXPECT_FALSE(answer.message.keep_alive());
    EXPECT_TRUE(busy.closed_by_server());
    busy.close();
    stopper.join();
}

TEST_F(ServerTest, RunStopsOnSigtermAndASecondSignalCutsRunningAnswers) {
    // Blocked here, the signals reach only the thread in run(), which unblocks them once it can
    // handle them; the server's own threads inherit the mask.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Must come before start(), since a new thread takes over the mask of the one that creates it.
    // A server thread with the signal unblocked could receive it, and its default action would end
    // the whole test program.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    // Puts the old mask back on every way out, failed assertions included, so the tests that
    // follow are not left with the signal blocked.
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{old};

    auto probe = std::make_shared<ReleaseProbe>();
    auto released = probe->released.get_future();
    router_.add("GET", "/forever", [&](Request&) {
        return Response::streamed(
            [probe = std::move(probe)](std::string& out) {
                out.append(k_chunk_size, 'x');
                return true;
            },
            "text/plain");
    });
    add_ping();
    start();
    TestClient idle(port());
    ASSERT_EQ(idle.request("GET", "/ping").status(), 200);
    TestClient streaming(port());
    ASSERT_FALSE(streaming.send("GET", "/forever"));
    TestClient::Parser parser;
    // The endless stream is known to be running from here on. It keeps a graceful stop from
    // finishing, which is what the second signal needs.
    ASSERT_FALSE(streaming.read_header_and_some(parser, k_chunk_size));

    auto ran = std::async(std::launch::async, [this] { server_->run(); });
    // Should run() not be ready yet, the blocked signal stays pending until it is, so no wait is
    // needed before sending it.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(idle.closed_by_server());  // the graceful stop has begun
    EXPECT_NE(ran.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    // Sent only after the first has visibly taken effect: ordinary signals do not queue, and two
    // of them pending at once would arrive as one.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(ran.wait_for(k_safety), std::future_status::ready);
    // The source has been destroyed too, so the cut reached the running stream and did not merely
    // end run().
    EXPECT_EQ(released.wait_for(k_safety), std::future_status::ready);
    EXPECT_FALSE(test::can_connect(port()));
}

TEST_F(ServerTest, StopCancelsRunningRequestsAndLeavesOnesThatIgnoreItBehind) {
    std::promise<void> cooperative_entered, stubborn_entered, go;
    std::shared_future<void> go_signal = go.get_future().share();
    router_.add("GET", "/cooperative", [&](Request&) {
        cooperative_entered.set_value();
        // The text tells which way the wait ended, so the client's answer shows whether the stop
        // cancelled this handler.
        return Response::text(wait_for_cancel() ? "cancelled" : "never cancelled");
    });
    // Owned jointly by the test and the handler, because this handler goes on running after the
    // server has been destroyed.
    auto stubborn_done = std::make_shared<std::atomic<bool>>(false);
    router_.add("GET", "/stubborn", [&stubborn_entered, go_signal, stubborn_done](Request&) {
        stubborn_entered.set_value();
        go_signal.wait();
        *stubborn_done = true;
        return Response::text("stubborn");
    });
    ServerOptions options;
    // Short, because the test has to sit through all of it: the stubborn handler never looks at
    // the cancellation, so the stop must wait until the grace has run out.
    options.stop_grace = std::chrono::milliseconds(200);
    start(options);
    TestClient cooperative(port());
    ASSERT_FALSE(cooperative.send("GET", "/cooperative"));
    ASSERT_EQ(cooperative_entered.get_future().wait_for(k_safety), std::future_status::ready);
    TestClient stubborn(port());
    ASSERT_FALSE(stubborn.send("GET", "/stubborn"));
    ASSERT_EQ(stubborn_entered.get_future().wait_for(k_safety), std::future_status::ready);

    // Runs beside the test, since the cooperative answer has to be read while the stop is still
    // waiting.
    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    // The cancelled handler answers; the stubborn one is left running once the grace is over,
    // its connection closed.
    EXPECT_EQ(cooperative.read().message.body(), "cancelled");
    ASSERT_EQ(stopped.wait_for(k_safety), std::future_status::ready);
    EXPECT_TRUE(server_->left_running());
    // The handler is still blocked at this point, so stop() returned without it and not because it
    // had finished.
    EXPECT_FALSE(*stubborn_done);
    EXPECT_TRUE(stubborn.closed_by_server());
    EXPECT_FALSE(test::can_connect(port()));
    // The count is 1 because the cooperative request was answered within the grace and no longer
    // counts as running.
    EXPECT_THAT(errors(), ::testing::Contains("stopped with 1 request(s) still running"));
    // Destroying the server does not wait for it either.
    server_.reset();
    // The handler lives in this test's router: it is let go and given time to return.
    go.set_value();
    while (!*stubborn_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set just before the handler returns, so some of its code is still to run when
    // the loop ends. The pause lets it leave before the fixture destroys the router that holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace vexa::http
