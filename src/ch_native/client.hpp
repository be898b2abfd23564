#pragma once
// A client of ClickHouse's native TCP protocol: the Hello exchange (user, password, database),
// queries without settings and without compression, their results as Data blocks, and Ping.
// It speaks the protocol revision k_client_revision, the one of the Python client of ClickHouse,
// or the server's when that is older (an 18.16 server's): every packet is written and read as
// the lower of the two lays it out. Below the revision of custom serializations (54454) a Data
// block carries no serialization kinds, and servers send no sparse columns. Progress,
// ProfileInfo, ProfileEvents, Log, TableColumns, Totals and Extremes packets of a query are read
// and passed over; an Exception packet ends the query with a ServerError.
//
// Waiting: connecting, the TLS handshake and the Hello exchange share the connect time-out; once
// connected each read waits at most the io time-out, which a long query does not trip, since
// the server sends a Progress packet about every 100 ms while it reads rows.
//
// A Client runs one query at a time and belongs to one thread at a time. After a NetworkError, a
// ProtocolError or a DataError it is broken: the rest of its stream cannot be read.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "ch_native/block.hpp"
#include "ch_native/transport.hpp"
#include "ch_native/wire.hpp"
#include "util/error.hpp"

namespace vexa::ch_native {

//! The protocol revision the client speaks (parallel replicas' client info, the last before
//! custom serializations): LowCardinality columns, ProfileEvents packets.
inline constexpr std::uint64_t k_client_revision = 54453;
//! The client's name in its Hello and in the query's client info.
inline constexpr std::string_view k_client_name = "vexa-database-proxy";

//! What the server reported about a query or a login: "Code: <n>. <its message>", its nested
//! errors after it, one per line ("Nested: Code: ...").
class ServerError : public util::Error {
  public:
    ServerError(std::int32_t code, std::string text,
                std::source_location where = std::source_location::current());
    [[nodiscard]] std::int32_t code() const noexcept { return code_; }

  private:
    std::int32_t code_;
};

struct Login {
    Endpoint endpoint;
    std::string user = "default";
    std::string password;
    //! None: the user's default database on the server.
    std::optional<std::string> database;
};

//! The server's Hello.
struct ServerInfo {
    std::string name;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::uint64_t revision = 0;
    std::string time_zone;
    std::string display_name;
    //! The revision both speak: the lower of the server's and k_client_revision.
    std::uint64_t used_revision = 0;
};

class Client {
  public:
    //! Connects and logs in. Throws NetworkError (unreachable, time-out, TLS), ServerError (login
    //! refused, unknown database) and ProtocolError (a peer that does not speak the protocol).
    static std::unique_ptr<Client> connect(const Login& login);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] const ServerInfo& server() const { return server_; }

    //! Sends `query` to run to completion. Requires that no query is running.
    void send_query(std::string_view query);
    //! The next Data block of the running query, in the order the server sends them (the first,
    //! without rows, describes the columns; empty blocks may come between and at the end); none
    //! once the query is complete. Throws ServerError when the query fails (the client stays
    //! usable), and NetworkError, ProtocolError or data::DataError (the client is then broken).
    [[nodiscard]] std::optional<Block> next_block();
    //! Whether a query is still sending.
    [[nodiscard]] bool running() const { return running_; }
    //! Sends a Ping and waits for the Pong. Requires that no query is running.
    void ping();
    //! Ends the connection; a query still running is dropped with it.
    void close() noexcept;
    [[nodiscard]] bool closed() const { return closed_; }

  private:
    explicit Client(std::unique_ptr<Transport> transport);
    void send(const WireWriter& packet);
    //! Reads the rest of a Progress packet.
    void skip_progress();
    //! Reads the rest of an Exception packet.
    ServerError read_exception(int depth = 0);
    //! Runs `step`; any error but a ServerError closes the client on its way out.
    template <class Step>
    auto guarded(Step step) -> decltype(step());

    std::unique_ptr<Transport> transport_;
    WireReader reader_;
    ServerInfo server_;
    bool running_ = false;
    bool closed_ = false;
};

}  // namespace vexa::ch_native
