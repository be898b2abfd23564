#include "ch_native/client.hpp"

#include <chrono>
#include <utility>

#include "data/error.hpp"

namespace vexa::ch_native {

namespace {

using Clock = std::chrono::steady_clock;

// Packet kinds of the client.
enum ClientPacket : std::uint64_t {
    client_hello = 0,
    client_query = 1,
    client_data = 2,
    client_ping = 4,
};

// Packet kinds of the server.
enum ServerPacket : std::uint64_t {
    server_hello = 0,
    server_data = 1,
    server_exception = 2,
    server_progress = 3,
    server_pong = 4,
    server_end_of_stream = 5,
    server_profile_info = 6,
    server_totals = 7,
    server_extremes = 8,
    server_log = 10,
    server_table_columns = 11,
    server_profile_events = 14,
};

// The revisions from which packets carry a field (the server's zone and the rest of its Hello
// are read below).
constexpr std::uint64_t k_with_client_info = 54032;
constexpr std::uint64_t k_with_quota_key = 54060;
constexpr std::uint64_t k_with_version_patch = 54401;
constexpr std::uint64_t k_with_write_info = 54420;
constexpr std::uint64_t k_with_interserver_secret = 54441;
constexpr std::uint64_t k_with_opentelemetry = 54442;
constexpr std::uint64_t k_with_distributed_depth = 54448;
constexpr std::uint64_t k_with_query_start_time = 54449;
constexpr std::uint64_t k_with_parallel_replicas = 54453;
static_assert(k_client_revision >= k_with_parallel_replicas && k_client_revision < 54454,
              "the packets below are laid out up to this revision");

constexpr std::uint64_t k_version_major = 1;
constexpr std::uint64_t k_version_minor = 1;
constexpr std::uint64_t k_version_patch = 0;
// Query stage "complete"; no compression.
constexpr std::uint64_t k_stage_complete = 2;
constexpr std::uint64_t k_no_compression = 0;
// An exception nested deeper than this is cut off: no real server nests so deep.
constexpr int k_max_nesting = 32;

void write_empty_block(WireWriter& out) {
    out.varint(1);  // block info: is_overflows
    out.u8(0);
    out.varint(2);  // bucket_num
    out.store<std::int32_t>(-1);
    out.varint(0);
    out.varint(0);  // columns
    out.varint(0);  // rows
}

}  // namespace

ServerError::ServerError(std::int32_t code, std::string text, std::source_location where)
    : Error(where, {std::move(text)}), code_(code) {}

Client::Client(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), reader_(*transport_) {}

Client::~Client() { close(); }

template <class Step>
auto Client::guarded(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const ServerError&) {
        throw;
    } catch (...) {
        close();
        throw;
    }
}

std::unique_ptr<Client> Client::connect(const Login& login) {
    const Clock::time_point deadline = Clock::now() + login.endpoint.connect_timeout;
    std::unique_ptr<Client> client(new Client(Transport::connect(login.endpoint)));
    // The Hello must come within what is left of the connect time-out: a port that accepts and
    // never answers fails as quickly as one that does not accept.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    client->transport_->set_io_timeout(std::max(left, std::chrono::milliseconds(1)));

    WireWriter hello;
    hello.varint(client_hello);
    hello.string(k_client_name);
    hello.varint(k_version_major);
    hello.varint(k_version_minor);
    hello.varint(k_client_revision);
    hello.string(login.database.value_or(""));
    hello.string(login.user);
    hello.string(login.password);
    client->send(hello);

    client->guarded([&] {
        client->reader_.mark();
        const std::uint64_t kind = client->reader_.varint();
        if (kind == server_exception) throw client->read_exception();
        if (kind != server_hello) {
            throw ProtocolError("the server answered the Hello with a packet of kind " +
                                std::to_string(kind));
        }
        ServerInfo& info = client->server_;
        WireReader& in = client->reader_;
        info.name = in.string("the server's name");
        info.major = in.varint();
        info.minor = in.varint();
        info.revision = in.varint();
        // What the server sends depends on the lower of the two revisions.
        const std::uint64_t revision = std::min(info.revision, k_client_revision);
        info.used_revision = revision;
        if (revision >= 54058) info.time_zone = in.string("the server's time zone");
        if (revision >= 54372) info.display_name = in.string("the server's display name");
        if (revision >= 54401) info.patch = in.varint();
    });
    client->transport_->set_io_timeout(login.endpoint.io_timeout);
    return client;
}

void Client::send(const WireWriter& packet) {
    guarded([&] { transport_->write_all(packet.bytes()); });
}

void Client::send_query(std::string_view query) {
    if (closed_) throw NetworkError("Code: 210. the connection to the server is closed");
    const std::uint64_t revision = server_.used_revision;
    WireWriter packet;
    packet.varint(client_query);
    packet.string("");  // query id: the server makes one
    if (revision >= k_with_client_info) {
        packet.u8(1);       // an initial query
        packet.string("");  // initial user
        packet.string("");  // initial query id
        packet.string("0.0.0.0:0");
        if (revision >= k_with_query_start_time) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            packet.store<std::uint64_t>(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
        }
        packet.u8(1);       // interface: TCP
        packet.string("");  // operating system user
        packet.string("");  // client host name
        packet.string(k_client_name);
        packet.varint(k_version_major);
        packet.varint(k_version_minor);
        packet.varint(k_client_revision);
        if (revision >= k_with_quota_key) packet.string("");  // quota key
        if (revision >= k_with_distributed_depth) packet.varint(0);
        if (revision >= k_with_version_patch) packet.varint(k_version_patch);
        if (revision >= k_with_opentelemetry) packet.u8(0);  // no trace context
        if (revision >= k_with_parallel_replicas) {
            packet.varint(0);  // collaborate with the initiator
            packet.varint(0);  // participating replicas
            packet.varint(0);  // this replica's number
        }
    }
    // Settings: none, the server's own apply. Both of their forms (as strings from 54429 on)
    // end the list with an empty name.
    packet.string("");
    if (revision >= k_with_interserver_secret) packet.string("");
    packet.varint(k_stage_complete);
    packet.varint(k_no_compression);
    packet.string(query);
    // No external tables: the empty block that ends them.
    packet.varint(client_data);
    packet.string("");
    write_empty_block(packet);
    send(packet);
    running_ = true;
}

std::optional<Block> Client::next_block() {
    if (!running_) return std::nullopt;
    return guarded([&]() -> std::optional<Block> {
        while (true) {
            reader_.mark();
            const std::uint64_t kind = reader_.varint();
            switch (kind) {
                case server_data: {
                    (void)reader_.string("a table name");
                    return read_block(reader_);
                }
                case server_exception:
                    running_ = false;
                    throw read_exception();
                case server_progress:
                    skip_progress();
                    break;
                case server_log:
                case server_profile_events:
                    // The server's own account of the query, not rows of its result.
                    (void)reader_.string("a table name");
                    (void)read_block(reader_);
                    break;
                case server_table_columns:
                    (void)reader_.string("a table name");
                    (void)reader_.string("a description of columns");
                    break;
                case server_end_of_stream:
                    running_ = false;
                    return std::nullopt;
                case server_profile_info:
                    (void)reader_.varint();  // rows
                    (void)reader_.varint();  // blocks
                    (void)reader_.varint();  // bytes
                    (void)reader_.u8();      // applied limit
                    (void)reader_.varint();  // rows before limit
                    (void)reader_.u8();      // calculated rows before limit
                    break;
                case server_totals:
                case server_extremes:
                    // Not part of the rows of the result.
                    (void)reader_.string("a table name");
                    (void)read_block(reader_);
                    break;
                default:
                    throw ProtocolError("the server sent a packet of unknown kind " +
                                        std::to_string(kind) + " during a query");
            }
        }
    });
}

void Client::ping() {
    if (closed_) throw NetworkError("Code: 210. the connection to the server is closed");
    WireWriter packet;
    packet.varint(client_ping);
    send(packet);
    guarded([&] {
        while (true) {
            reader_.mark();
            const std::uint64_t kind = reader_.varint();
            if (kind == server_pong) return;
            if (kind == server_progress) {
                skip_progress();
                continue;
            }
            throw ProtocolError("the server answered a Ping with a packet of kind " +
                                std::to_string(kind));
        }
    });
}

void Client::skip_progress() {
    (void)reader_.varint();  // rows
    (void)reader_.varint();  // bytes
    (void)reader_.varint();  // total rows
    if (server_.used_revision >= k_with_write_info) {
        (void)reader_.varint();  // written rows
        (void)reader_.varint();  // written bytes
    }
}

ServerError Client::read_exception(int depth) {
    const auto code = reader_.load<std::int32_t>();
    const std::string name = reader_.string("an exception's name");
    const std::string message = reader_.string("an exception's message");
    (void)reader_.string("an exception's stack trace", k_max_buffer);
    const bool has_nested = reader_.u8() != 0;
    std::string text = "Code: " + std::to_string(code) + ". ";
    if (name != "DB::Exception") text += name + ". ";
    text += message;
    if (has_nested) {
        if (depth >= k_max_nesting) {
            throw ProtocolError("the server sent an exception nested more than " +
                                std::to_string(k_max_nesting) + " deep");
        }
        text += "\nNested: ";
        text += read_exception(depth + 1).what();
    }
    return ServerError(code, std::move(text));
}

void Client::close() noexcept {
    if (closed_) return;
    closed_ = true;
    running_ = false;
    transport_->close();
}

}  // namespace vexa::ch_native
