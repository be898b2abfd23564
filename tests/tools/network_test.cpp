/*
 * Checks check_port_open against real loopback sockets: the verdict and reason it returns, and the
 * debug record it leaves in the log. Listener supplies an open port, and PortProbe sends the log
 * to a file in the test's temporary directory so that records can be counted. Refusals and
 * timeouts are expected to leave one record per call, while success and errors such as a bad name
 * or port leave none.
 */
#include "tools/network.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "logger_conf.hpp"
#include "support/foundation_env.hpp"
#include "support/service_process.hpp"

namespace vexa::tools {
namespace {

// A listening socket on 127.0.0.1 with the given backlog; closed with the object.
class Listener {
  public:
    explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 in the zeroed address lets the kernel choose a free port, so getsockname has to
        // run after bind to learn which one it was.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

class PortProbe : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        init_logging(log_file(), "debug");
    }
    std::filesystem::path log_file() const { return temp_ / "probe.log"; }
    std::size_t debug_records(std::string_view text) const {
        const std::string log = read_file(log_file());
        // The level before the text and the newline after it make this match whole messages at
        // debug level, not longer ones that merely begin alike.
        const std::string record = "DEBUG - " + std::string(text) + "\n";
        std::size_t count = 0;
        for (auto at = log.find(record); at != std::string::npos; at = log.find(record, at + 1)) {
            ++count;
        }
        return count;
    }
};

TEST_F(PortProbe, AListenerAnswersOkByAddressAndByName) {
    const Listener listener(16);
    EXPECT_EQ(check_port_open("127.0.0.1", listener.port()), (PortCheck{true, "OK"}));
    // "localhost" may name ::1 first, where nothing listens: the next address is tried.
    EXPECT_EQ(check_port_open("localhost", listener.port(), 2), (PortCheck{true, "OK"}));
    EXPECT_EQ(read_file(log_file()).find("Connection"), std::string::npos);
}

TEST_F(PortProbe, AClosedPortIsRefusedWithOneDebugRecord) {
    const std::uint16_t port = test::free_port();
    EXPECT_EQ(check_port_open("127.0.0.1", port), (PortCheck{false, "Connection refused"}));
    EXPECT_EQ(debug_records("Connection refused"), 1u);
    // One more record, not one per address, even when the name resolves to both ::1 and 127.0.0.1.
    EXPECT_EQ(check_port_open("localhost", port), (PortCheck{false, "Connection refused"}));
    EXPECT_EQ(debug_records("Connection refused"), 2u);
}

TEST_F(PortProbe, ErrorsBecomeTheirTextWithoutARecord) {
    // A label longer than 63 characters is refused by the resolver itself: no query leaves.
    const std::string unresolvable = std::string(64, 'a') + ".example";
    const PortCheck name = check_port_open(unresolvable, 80);
    EXPECT_FALSE(name.ok);
    EXPECT_TRUE(name.reason.starts_with("Connection error: [Errno -")) << name.reason;
    // 70000 does not fit in 16 bits; cut down it would be port 4464, so the range has to be
    // checked first.
    EXPECT_EQ(check_port_open("127.0.0.1", 70000),
              (PortCheck{false, "Connection error: port must be 0-65535"}));
    EXPECT_EQ(check_port_open("127.0.0.1", -1),
              (PortCheck{false, "Connection error: port must be 0-65535"}));
    EXPECT_EQ(read_file(log_file()).find("Connection"), std::string::npos);
}

TEST_F(PortProbe, TheTimeLimitEndsAnAttemptThatGetsNoAnswer) {
    const Listener listener(16);
    // With a limit of 0 even a port that would answer counts as timed out.
    EXPECT_EQ(check_port_open("127.0.0.1", listener.port(), 0),
              (PortCheck{false, "Connection timed out"}));
    EXPECT_EQ(debug_records("Connection timed out"), 1u);

    // A listener whose queue is full drops further connection attempts unanswered.
    const Listener full(0);
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, since the connect may get no answer once the queue is full; nobody
        // accepts, and the descriptors stay open until the probe is over.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(full.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(fd);
    }
    EXPECT_EQ(check_port_open("127.0.0.1", full.port(), 1),
              (PortCheck{false, "Connection timed out"}));
    EXPECT_EQ(debug_records("Connection timed out"), 2u);
    for (const int fd : waiting) ::close(fd);
}

}  // namespace
}  // namespace vexa::tools
