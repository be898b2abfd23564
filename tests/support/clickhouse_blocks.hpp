#pragma once
// Blocks that a real ClickHouse wrote (tests/ch_native/blocks/, made by chDB with
// tests/ch_native/make_blocks.sh) and a fake current ClickHouse server on loopback that answers
// queries with them. Each file holds one column of one block in the Native format; a block of
// several columns is those files' columns side by side under the counts of the first, and a Data
// packet is the block info followed by such a block, which is what a server sends below the
// revision of custom serializations.
//
// The server speaks the protocol at the lower of its revision and the client's: it reads each
// Hello and Query packet field by field as that revision lays them out, and fails the
// connection (recording why) on any byte out of place. A server object belongs to the test
// that made it; its connections are served on threads of its own until it goes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexa::test {

//! The bytes of tests/ch_native/blocks/<name>.native.
std::string native_file(std::string_view name);

//! One block of the columns of `files` (names of block files, all of the same rows).
std::string block_of(const std::vector<std::string>& files);
//! The block without rows that names the columns of `files`, as a server's first Data packet.
std::string header_of(const std::vector<std::string>& files);
//! The block info of a server's block (no overflows, bucket -1).
std::string block_info();

class FakeClickHouse {
  public:
    //! How one query is answered: Data packets of the header of `columns` and then of each
    //! block (a list of block files per block), a ProfileEvents packet, Progress, and the end.
    struct Answer {
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> blocks;
    };

    //! A server of `revision` in the zone `time_zone`; `answers` by the text of the query
    //! (the first whose key the text contains); any other query gets a one-row result.
    FakeClickHouse(std::map<std::string, Answer> answers, std::uint64_t revision = 54478,
                   std::string time_zone = "Europe/Moscow");
    ~FakeClickHouse();
    FakeClickHouse(const FakeClickHouse&) = delete;
    FakeClickHouse& operator=(const FakeClickHouse&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    //! What went wrong on the server's side, one line per connection that failed.
    [[nodiscard]] std::vector<std::string> failures() const;
    //! The texts of the queries it was sent, in order.
    [[nodiscard]] std::vector<std::string> queries() const;
    //! The revision the last client said it speaks.
    [[nodiscard]] std::uint64_t client_revision() const { return client_revision_; }

  private:
    void accept_loop();
    void serve(int connection);

    std::map<std::string, Answer> answers_;
    std::uint64_t revision_;
    std::string time_zone_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> client_revision_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
    std::vector<std::string> queries_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace vexa::test
