/*
 * Plays the server side of ClickHouse's native protocol on a loopback port and builds the blocks
 * it answers with from stored column files. One thread accepts connections and starts another for
 * each client, which reads the Hello, answers it, and then serves pings and queries until the
 * client leaves. What a client sends is checked field by field against the agreed revision, and a
 * mismatch ends that connection and is kept as a failure for the test to read. The lists of
 * queries, failures and threads are shared under one mutex, while a flag tells the threads to
 * stop.
 */
#include "support/clickhouse_blocks.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ch_native/wire.hpp"

namespace vexa::test {

namespace {

using ch_native::WireReader;
using ch_native::WireWriter;

// The bytes are copied into a string because they are only a view into the writer, which is often
// a local about to end.
std::string text_of(const WireWriter& writer) {
    const auto bytes = writer.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The parts of a one-column block file: its row count, and its column (name, type, values).
struct ColumnFile {
    std::uint64_t rows = 0;
    std::string name;
    std::string type;
    std::string column;  // from the name on
};

// Reads seven bits from each byte, lowest group first, until a byte without the high bit. The
// bytes AC 02 give 44 + (2 << 7) = 300. The position moves past the number, and running out of
// input or of 64 bits throws.
std::uint64_t varint_at(std::string_view bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    throw std::runtime_error("a block file ends inside a number");
}

std::string string_at(std::string_view bytes, std::size_t& at) {
    const std::uint64_t size = varint_at(bytes, at);
    // The size is compared with what is left, and not added to the position, because a huge size
    // could wrap around and pass.
    if (size > bytes.size() - at) throw std::runtime_error("a block file ends inside a text");
    std::string out(bytes.substr(at, size));
    at += size;
    return out;
}

// Splits a stored block into its counts and its column. The counts are taken off because a block
// of several columns needs one shared pair in front, while the bytes from the name on can be
// joined as they are.
ColumnFile column_file(const std::string& name) {
    const std::string bytes = native_file(name);
    std::size_t at = 0;
    if (varint_at(bytes, at) != 1) throw std::runtime_error(name + " holds more than one column");
    ColumnFile file;
    file.rows = varint_at(bytes, at);
    // The start is remembered before the name is read, so that name and type stay part of the
    // column's bytes.
    const std::size_t column = at;
    file.name = string_at(bytes, at);
    file.type = string_at(bytes, at);
    file.column = bytes.substr(column);
    return file;
}

// A socket's bytes for a WireReader, each read waiting at most a few seconds.
class SocketSource final : public ch_native::Source {
  public:
    explicit SocketSource(int fd, const std::atomic<bool>& done) : fd_(fd), done_(done) {}
    std::size_t read_some(std::byte* out, std::size_t size) override {
        // Waits in slices of 50 ms, at most 200 of them, so that a server being destroyed is
        // noticed soon and a silent client cannot hold its thread for ever. Timeout, stop and
        // closed connection all return 0, which the reader takes as the end of the input.
        for (int waited = 0; waited < 10'000; waited += 50) {
            if (done_) return 0;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::recv(fd_, out, size, 0);
                return n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        }
        return 0;
    }

  private:
    int fd_;
    const std::atomic<bool>& done_;
};

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed connection into an error here, since the signal would
        // otherwise end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("the client went away");
        sent += static_cast<std::size_t>(n);
    }
}

void expect(bool held, const std::string& what) {
    // The text completes the sentence "the client sent ...", and the exception travels up to the
    // connection's thread, which records it as a failure.
    if (!held) throw std::runtime_error("the client sent " + what);
}

// A Data packet (or another packet of a block, `kind`) of `block`.
std::string packet_of(std::uint64_t kind, const std::string& block) {
    // The empty string is the table name, which stands between the packet's kind and the block
    // info.
    WireWriter head;
    head.varint(kind);
    head.string("");
    return text_of(head) + block_info() + block;
}

}  // namespace

std::string native_file(std::string_view name) {
    const std::string path =
        std::string(VEXA_SOURCE_DIR) + "/tests/ch_native/blocks/" + std::string(name) + ".native";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no block file " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The info is a list of numbered fields closed by 0: field 1 is one byte with 0, field 2 is a
// 32-bit number with -1. The server expects exactly this form from the client as well.
std::string block_info() {
    WireWriter info;
    info.varint(1);
    info.u8(0);
    info.varint(2);
    info.store<std::int32_t>(-1);
    info.varint(0);
    return text_of(info);
}

// Puts columns from several files side by side in one block. An empty list gives a block of zero
// columns and zero rows.
std::string block_of(const std::vector<std::string>& files) {
    std::vector<ColumnFile> columns;
    for (const std::string& file : files) columns.push_back(column_file(file));
    WireWriter counts;
    counts.varint(columns.size());
    counts.varint(columns.empty() ? 0 : columns.front().rows);
    std::string block = text_of(counts);
    for (const ColumnFile& column : columns) {
        // The row count at the head is the first column's, so a column of another length would
        // make the reader run into the wrong bytes.
        if (column.rows != columns.front().rows) {
            throw std::runtime_error("the block files of one block differ in rows");
        }
        block += column.column;
    }
    return block;
}

std::string header_of(const std::vector<std::string>& files) {
    WireWriter header;
    header.varint(files.size());
    // Zero rows with names and types but no values: this tells the client the shape of the result
    // before the data blocks come.
    header.varint(0);
    for (const std::string& file : files) {
        const ColumnFile column = column_file(file);
        header.string(column.name);
        header.string(column.type);
    }
    return text_of(header);
}

FakeClickHouse::FakeClickHouse(std::map<std::string, Answer> answers, std::uint64_t revision,
                               std::string time_zone)
    : answers_(std::move(answers)), revision_(revision), time_zone_(std::move(time_zone)) {
    // The port is left at 0, so the system picks a free one, and getsockname then fills it into
    // the address. Tests running side by side thus do not collide.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot open a loopback port");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the listener is ready, because it uses the members at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order is needed: the flag lets the loops end, and the acceptor is joined first so that no
// thread is added while the list is being walked. Joining the connections comes before closing the
// listener.
FakeClickHouse::~FakeClickHouse() {
    done_ = true;
    acceptor_.join();
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
}

std::vector<std::string> FakeClickHouse::failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
}

std::vector<std::string> FakeClickHouse::queries() const {
    const std::lock_guard lock(mutex_);
    return queries_;
}

void FakeClickHouse::accept_loop() {
    while (!done_) {
        pollfd p{listener_, POLLIN, 0};
        // The wait is short so that the loop looks at the stop flag again even when no client
        // comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // The lock covers the list of threads. The new thread takes the same mutex only when it
        // has something to record, and it waits until this pass of the loop has let go.
        const std::lock_guard lock(mutex_);
        threads_.emplace_back([this, connection] {
            try {
                serve(connection);
            } catch (const std::exception& error) {
                // An exception leaving a thread would end the process, so it is kept as text and
                // only this connection is closed.
                const std::lock_guard failed(mutex_);
                failures_.emplace_back(error.what());
            }
            ::close(connection);
        });
    }
}

void FakeClickHouse::serve(int connection) {
    SocketSource source(connection, done_);
    WireReader in(source);
    // The client's Hello.
    in.mark();
    expect(in.varint() == 0, "no Hello");
    (void)in.string("client name");
    (void)in.varint();
    (void)in.varint();
    const std::uint64_t client = in.varint();
    client_revision_ = client;
    (void)in.string("database");
    (void)in.string("user");
    (void)in.string("password");
    // Both sides use the lower of the two revisions. It decides which of the optional fields below
    // are written and read, and a wrong choice would shift everything after it.
    const std::uint64_t revision = std::min(client, revision_);

    WireWriter hello;
    hello.varint(0);
    hello.string("ClickHouse");
    hello.varint(26);
    hello.varint(7);
    // The Hello gives the server's own revision and not the lower one, because the client works
    // out the minimum for itself.
    hello.varint(revision_);
    if (revision >= 54058) hello.string(time_zone_);
    if (revision >= 54372) hello.string("fake-current");
    if (revision >= 54401) hello.varint(2);
    // From 54461 on the Hello would need more than is written here, so the connection fails with a
    // clear message before anything is sent.
    expect(revision < 54461, "a revision whose Hello this server does not write");
    send_all(connection, text_of(hello));

    while (!done_) {
        in.mark();
        std::uint64_t kind = 0;
        try {
            // Between packets an end of input is the normal way for a client to leave, so it is
            // caught here. The same error in the middle of a packet is not caught and counts as a
            // failure.
            kind = in.varint();
        } catch (const ch_native::ProtocolError&) {
            return;  // the client closed the connection
        }
        if (kind == 4) {  // Ping
            WireWriter pong;
            pong.varint(4);
            send_all(connection, text_of(pong));
            continue;
        }
        expect(kind == 1, "a packet of kind " + std::to_string(kind) + " instead of a Query");
        (void)in.string("query id");
        if (revision >= 54032) {
            expect(in.u8() == 1, "a query that is not an initial one");
            (void)in.string("initial user");
            (void)in.string("initial query id");
            (void)in.string("initial address");
            if (revision >= 54449) (void)in.load<std::uint64_t>();
            expect(in.u8() == 1, "an interface other than TCP");
            (void)in.string("os user");
            (void)in.string("host name");
            (void)in.string("client name");
            (void)in.varint();
            (void)in.varint();
            // The client info must repeat the client's full revision from its Hello, even when the
            // server's lower one is in use.
            expect(in.varint() == client, "another revision in its client info");
            if (revision >= 54060) (void)in.string("quota key");
            if (revision >= 54448) expect(in.varint() == 0, "a distributed depth");
            if (revision >= 54401) (void)in.varint();
            if (revision >= 54442) expect(in.u8() == 0, "a trace context");
            if (revision >= 54453) {
                for (int i = 0; i < 3; ++i) expect(in.varint() == 0, "parallel replicas");
            }
        }
        // An empty name ends the list of settings, so a first name that is empty means that there
        // are none.
        expect(in.string("a setting").empty(), "settings");
        if (revision >= 54441) expect(in.string("secret").empty(), "an interserver secret");
        expect(in.varint() == 2, "a stage other than complete");
        expect(in.varint() == 0, "compression");
        // The query may be up to 1 MiB long, a limit given explicitly for this one field.
        const std::string query = in.string("query", 1u << 20);
        // The empty block that ends the external tables.
        expect(in.varint() == 2, "no Data packet after the query");
        (void)in.string("table");
        // The operands are read from left to right, so their order is the order on the wire. It
        // mirrors block_info().
        expect(in.varint() == 1 && in.u8() == 0 && in.varint() == 2 &&
                   in.load<std::int32_t>() == -1 && in.varint() == 0,
               "a block info out of place");
        expect(in.varint() == 0 && in.varint() == 0, "a block with columns after the query");
        {
            const std::lock_guard lock(mutex_);
            // The query is recorded only after its packets have passed the checks, so the list
            // holds no query that was cut short or malformed.
            queries_.push_back(query);
        }

        std::string answer;
        // Answers are chosen by a piece of the query's text. The map is walked in key order, so
        // with the keys "SELECT" and "SELECT 1" the shorter one wins for "SELECT 1". An empty key
        // would match every query.
        const auto found = std::find_if(answers_.begin(), answers_.end(), [&](const auto& entry) {
            return query.find(entry.first) != std::string::npos;
        });
        if (found == answers_.end()) {
            // A query without a prepared answer gets a small default: first a header with zero
            // rows, then one row with the text "ok" in the column "result".
            for (const std::uint64_t rows : {0, 1}) {
                WireWriter one;
                one.varint(1);
                one.varint(rows);
                one.string("result");
                one.string("String");
                if (rows == 1) one.string("ok");
                answer += packet_of(1, text_of(one));
            }
        } else {
            // The header goes out even when no blocks follow, so an answer without blocks is an
            // empty result with known columns.
            answer += packet_of(1, header_of(found->second.columns));
            for (const auto& block : found->second.blocks) answer += packet_of(1, block_of(block));
        }
        if (revision >= 54451) answer += packet_of(14, native_file("profile_events"));
        WireWriter progress;
        progress.varint(3);
        // The packet of kind 3 carries five numbers from revision 54420 on and three before. One
        // too many or too few would make the client misread the end marker that follows.
        for (int i = 0; i < (revision >= 54420 ? 5 : 3); ++i) progress.varint(1);
        progress.varint(5);  // EndOfStream
        answer += text_of(progress);
        // The whole answer is collected first and sent at once, so an error while building a block
        // leaves the client without a half-written result.
        send_all(connection, answer);
    }
}

}  // namespace vexa::test
