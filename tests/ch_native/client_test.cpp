// The native-protocol client against fake servers on loopback that speak the protocol (or break
// it): the packets of a query in their order, errors the server reports, and peers that cut a
// packet short, claim a huge length, send a packet of unknown kind, or fall silent. Every failure
// is an error of its own kind with a clear text, and none waits longer than its time-out.
#include "ch_native/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ch_native/driver.hpp"
#include "data/rows.hpp"
#include "mypolars.hpp"
#include "support/clickhouse_blocks.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"

namespace vexa::ch_native {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string bytes_of(const WireWriter& writer) {
    const auto bytes = writer.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

//! The packets of a server, written as the server writes them.
struct Packets {
    WireWriter out;
    Packets& hello(std::string_view zone = "Europe/Moscow") {
        out.varint(0);
        out.string("ClickHouse");
        out.varint(18);
        out.varint(16);
        out.varint(54412);
        out.string(zone);
        out.string("fake");
        out.varint(1);
        return *this;
    }
    //! A Data packet (or Totals / Extremes with `kind` 7 / 8) of UInt32 column "n".
    Packets& block(std::vector<std::uint32_t> values, std::uint64_t kind = 1) {
        out.varint(kind);
        out.string("");
        out.varint(1);
        out.u8(0);
        out.varint(2);
        out.store<std::int32_t>(-1);
        out.varint(0);
        out.varint(1);
        out.varint(values.size());
        out.string("n");
        out.string("UInt32");
        for (std::uint32_t v : values) out.store(v);
        return *this;
    }
    Packets& progress() {
        out.varint(3);
        out.varint(10);
        out.varint(100);
        out.varint(0);
        return *this;
    }
    Packets& profile_info() {
        out.varint(6);
        for (int i = 0; i < 3; ++i) out.varint(1);
        out.u8(0);
        out.varint(0);
        out.u8(0);
        return *this;
    }
    //! An Exception packet, or (`nested_part`) the error nested in the one before.
    Packets& exception(std::int32_t code, std::string_view name, std::string_view message,
                       bool nested = false, bool nested_part = false) {
        if (!nested_part) out.varint(2);
        out.store(code);
        out.string(name);
        out.string(message);
        out.string("0. StackTrace::StackTrace()");
        out.u8(nested ? 1 : 0);
        return *this;
    }
    Packets& end() {
        out.varint(5);
        return *this;
    }
    std::string text() const { return bytes_of(out); }
};

//! A server on 127.0.0.1 that takes one connection and plays a script: each step waits for the
//! client to send something (when asked) and then sends its bytes. After the script it closes
//! the connection, or keeps it open and silent until the object goes.
class FakeServer {
  public:
    struct Step {
        std::string bytes;
        bool wait_for_client = true;
    };

    explicit FakeServer(std::vector<Step> steps, bool close_after = true)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot open a loopback port");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread(
            [this, steps = std::move(steps), close_after] { play(steps, close_after); });
    }
    ~FakeServer() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  private:
    bool readable(int fd, int ms) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void play(const std::vector<Step>& steps, bool close_after) {
        int conn = -1;
        for (int i = 0; i < 100 && conn < 0 && !done_; ++i) {
            if (readable(fd_, 50)) conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (conn < 0) return;
        char buffer[65536];
        for (const Step& step : steps) {
            if (step.wait_for_client) {
                if (!readable(conn, 5000)) break;
                // Everything the client sent so far, a packet or two.
                while (readable(conn, 20) && ::recv(conn, buffer, sizeof buffer, 0) > 0) {
                }
            }
            if (::send(conn, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) break;
        }
        while (!close_after && !done_) readable(conn, 50);
        ::close(conn);
    }

    int fd_;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

Login login_at(std::uint16_t port, std::chrono::milliseconds io = std::chrono::seconds(5)) {
    Login login;
    login.endpoint.host = "127.0.0.1";
    login.endpoint.port = port;
    login.endpoint.connect_timeout = std::chrono::seconds(5);
    login.endpoint.io_timeout = io;
    login.user = "vexa";
    login.password = "secret";
    return login;
}

//! Runs `query` against a server whose answer to it is `answer`, and answers the error text of
//! what the client throws ("" when nothing is thrown).
std::string failure_of(const std::string& answer, bool close_after = true) {
    FakeServer server({{Packets().hello().text()}, {answer}}, close_after);
    auto client = Client::connect(login_at(server.port(), std::chrono::milliseconds(500)));
    client->send_query("SELECT 1");
    try {
        while (client->next_block()) {
        }
    } catch (const std::exception& error) {
        EXPECT_TRUE(client->closed());
        return error.what();
    }
    return "";
}

TEST(ClickHouseClient, AQueryReadsItsBlocksAndPassesOverTheOtherPackets) {
    Packets answer;
    answer.block({})
        .progress()
        .block({1, 2, 3})
        .progress()
        .block({}, 7)
        .block({}, 8)
        .profile_info()
        .block({4})
        .block({})
        .end();
    FakeServer server({{Packets().hello().text()}, {answer.text()}}, false);
    auto connection = connect(login_at(server.port()));
    EXPECT_EQ(connection->server().time_zone, "Europe/Moscow");
    EXPECT_EQ(connection->server().revision, 54412U);
    EXPECT_EQ(connection->server().display_name, "fake");

    auto result = mypolars::read_database("SELECT n FROM t", connection,
                                          {.iter_batches = true, .batch_size = 2});
    auto& stream = std::get<std::unique_ptr<data::BatchStream>>(result);
    std::vector<std::vector<Json>> batches;
    while (auto batch = stream->next()) {
        const data::RowPlan plan(*batch, data::Flavour::frames);
        std::vector<Json> values;
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            values.push_back(test::json_of(plan.value(0, row)));
        }
        batches.push_back(values);
    }
    // Batches of two rows across the blocks' borders; the totals are not rows of the result.
    EXPECT_EQ(batches, (std::vector<std::vector<Json>>{{1, 2}, {3, 4}}));
    EXPECT_FALSE(connection->closed());
}

// The client speaks the lower of its revision and the server's: a current server reads every
// field of its Hello and Query packets where that revision puts them, an old (18.16) one the
// fields of its own, and the packets each sends back (ProfileEvents of a current server, with
// a LowCardinality column in them) are read.
TEST(ClickHouseClient, EachServerIsSpokenToAtTheLowerRevision) {
    for (const std::uint64_t revision : {std::uint64_t{54478}, std::uint64_t{54412}}) {
        SCOPED_TRACE(revision);
        test::FakeClickHouse server({{"FROM t", {{"lc"}, {{"lc"}, {"lc"}}}}}, revision);
        auto connection = connect(login_at(server.port()));
        EXPECT_EQ(connection->server().used_revision, std::min<std::uint64_t>(revision, 54453));
        for (int round = 0; round < 2; ++round) {
            auto result = mypolars::read_database("SELECT lc FROM t", connection,
                                                  {.iter_batches = true, .batch_size = 4});
            auto& stream = std::get<std::unique_ptr<data::BatchStream>>(result);
            std::vector<Json> values;
            while (auto batch = stream->next()) {
                const data::RowPlan plan(*batch, data::Flavour::frames);
                for (std::size_t row = 0; row < batch->num_rows(); ++row) {
                    values.push_back(test::json_of(plan.value(0, row)));
                }
            }
            EXPECT_EQ(values, (std::vector<Json>{"a", "b", "a", "a", "b", "a"}));
        }
        Client::connect(login_at(server.port()))->ping();
        EXPECT_EQ(server.failures(), std::vector<std::string>{});
        EXPECT_EQ(server.queries(),
                  (std::vector<std::string>{"SELECT lc FROM t", "SELECT lc FROM t"}));
    }
}

TEST(ClickHouseClient, AServerErrorEndsTheQueryAndKeepsTheConnection) {
    Packets answer;
    answer.block({})
        .exception(60, "DB::Exception", "DB::Exception: Table t doesn't exist.", true)
        .exception(1000, "Poco::Exception", "inner", false, true);
    Packets second;
    second.block({}).block({9}).end();
    FakeServer server({{Packets().hello().text()}, {answer.text()}, {second.text()}}, false);
    auto client = Client::connect(login_at(server.port()));
    client->send_query("SELECT * FROM t");
    EXPECT_TRUE(client->next_block().has_value());  // the header
    try {
        (void)client->next_block();
        ADD_FAILURE() << "no error";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.code(), 60);
        EXPECT_STREQ(error.what(),
                     "Code: 60. DB::Exception: Table t doesn't exist.\n"
                     "Nested: Code: 1000. Poco::Exception. inner");
    }
    EXPECT_FALSE(client->running());
    EXPECT_FALSE(client->closed());
    client->send_query("SELECT 9");
    EXPECT_EQ(client->next_block()->rows, 0U);
    EXPECT_EQ(client->next_block()->rows, 1U);
    EXPECT_FALSE(client->next_block().has_value());
}

TEST(ClickHouseClient, BrokenPacketsAreErrorsAndCloseTheConnection) {
    struct Case {
        std::string name;
        std::string answer;
        std::string message;
    };
    std::string cut = Packets().block({1, 2, 3}).text();
    cut.resize(cut.size() - 5);
    WireWriter huge;
    huge.varint(1);
    huge.varint(std::uint64_t{1} << 62);  // the table name's length
    WireWriter endless;
    endless.varint(1);
    endless.varint(k_max_text);  // within the cap; the bytes never come
    const std::vector<Case> cases = {
        {"a block cut short", cut, "closed the connection in the middle of a packet"},
        {"a huge length", bytes_of(huge), "a table name of 4611686018427387904 bytes passes"},
        {"an unknown packet kind", Packets().block({}).text() + "\x2a",
         "the server sent a packet of unknown kind 42 during a query"},
        {"a Hello in the middle of a query", Packets().hello().text(),
         "the server sent a packet of unknown kind 0"},
        {"a packet kind of 64 bits and more", std::string(11, '\xff'), "runs past 64 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(failure_of(c.answer), HasSubstr(c.message));
    }
    // A length that promises more than ever comes waits for the io time-out, then gives up.
    const auto start = Clock::now();
    EXPECT_THAT(failure_of(bytes_of(endless), false),
                StartsWith("Code: 209. Timeout: Timed out while reading from socket (127.0.0.1:"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(ClickHouseClient, AServerThatFallsSilentDuringAQueryTimesOut) {
    const auto start = Clock::now();
    EXPECT_THAT(failure_of(Packets().block({}).progress().text(), false),
                StartsWith("Code: 209. Timeout"));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(ClickHouseClient, LoginFailures) {
    {
        SCOPED_TRACE("refused by the server");
        FakeServer server(
            {{Packets()
                  .exception(193, "DB::Exception", "DB::Exception: Wrong password for user vexa")
                  .text()}});
        try {
            (void)Client::connect(login_at(server.port()));
            ADD_FAILURE() << "connected";
        } catch (const ServerError& error) {
            EXPECT_EQ(error.code(), 193);
            EXPECT_STREQ(error.what(), "Code: 193. DB::Exception: Wrong password for user vexa");
        }
    }
    {
        SCOPED_TRACE("not a ClickHouse server");
        FakeServer server({{"HTTP/1.1 400 Bad Request\r\n\r\n"}});
        EXPECT_THROW((void)Client::connect(login_at(server.port())), ProtocolError);
    }
    {
        SCOPED_TRACE("a closed port");
        const int port = test::closed_port();
        try {
            (void)Client::connect(login_at(static_cast<std::uint16_t>(port)));
            ADD_FAILURE() << "connected";
        } catch (const NetworkError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Code: 210. Connection refused (127.0.0.1:" + std::to_string(port) + ")");
        }
    }
    {
        SCOPED_TRACE("a port that never answers the Hello");
        const test::SilentListener silent;
        Login login = login_at(static_cast<std::uint16_t>(silent.port()));
        login.endpoint.connect_timeout = std::chrono::milliseconds(700);
        const auto start = Clock::now();
        EXPECT_THROW((void)Client::connect(login), NetworkError);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(600));
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    {
        SCOPED_TRACE("TLS to a server that speaks plain TCP");
        FakeServer server({{Packets().hello().text()}});
        Login login = login_at(server.port());
        login.endpoint.secure = true;
        try {
            (void)Client::connect(login);
            ADD_FAILURE() << "connected";
        } catch (const NetworkError& error) {
            EXPECT_THAT(error.what(), StartsWith("Code: 210. TLS handshake failed"));
        }
    }
}

TEST(ClickHouseClient, PingIsAnsweredWithPong) {
    WireWriter pong;
    pong.varint(4);
    FakeServer server({{Packets().hello().text()}, {bytes_of(pong)}}, false);
    auto client = Client::connect(login_at(server.port()));
    EXPECT_NO_THROW(client->ping());
}

TEST(ClickHouseClient, ACursorClosedBeforeTheEndDropsTheConnection) {
    Packets answer;
    answer.block({}).block({1, 2, 3});
    FakeServer server({{Packets().hello().text()}, {answer.text()}}, false);
    auto connection = connect(login_at(server.port()));
    auto cursor = connection->cursor();
    cursor->execute("SELECT n FROM t", nullptr);
    data::BatchBuilder builder({"n"});
    EXPECT_EQ(cursor->fetch(builder, 2), 2U);
    cursor->close();
    EXPECT_TRUE(connection->closed());
    EXPECT_THROW(connection->cursor()->execute("SELECT 1", nullptr), NetworkError);
}

}  // namespace
}  // namespace vexa::ch_native
