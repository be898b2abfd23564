#pragma once
// The byte stream to a ClickHouse server: a TCP connection, with TLS over it when asked (OpenSSL,
// the server's certificate verified against the system's trusted certificates, or the file that
// SSL_CERT_FILE names, and its name checked against the host), and time limits on every wait:
// connecting (name resolution included) and the TLS handshake share one limit, and each read
// or write waits at most its own limit for the socket to become ready.
//
// A Transport belongs to one thread at a time; closing it (or dropping it) closes the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ch_native/wire.hpp"
#include "util/error.hpp"

namespace vexa::ch_native {

//! The server cannot be reached, or the connection failed while in use: a refusal, a time-out,
//! a name that does not resolve, a TLS failure. Its text starts with "Code: 210." (connecting)
//! or "Code: 209." (a time-out while in use), as ClickHouse's clients number these errors.
class NetworkError : public util::Error {
  public:
    using Error::Error;
};

struct Endpoint {
    std::string host;
    std::uint16_t port = 9000;
    bool secure = false;
    //! For connecting and the TLS handshake together.
    std::chrono::milliseconds connect_timeout{15'000};
    //! For each wait of a read or a write once connected.
    std::chrono::milliseconds io_timeout{300'000};
};

class Transport final : public Source {
  public:
    //! Connects to the endpoint. Throws NetworkError.
    static std::unique_ptr<Transport> connect(const Endpoint& endpoint);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    //! Waits for bytes (at most the io time-out) and answers up to `size` of them; 0 once the
    //! server has closed the connection. Throws NetworkError on a time-out or a broken
    //! connection.
    std::size_t read_some(std::byte* out, std::size_t size) override;
    //! Sends all of `bytes`. Throws NetworkError.
    void write_all(std::span<const std::byte> bytes);
    //! Replaces the time limit of each later wait of a read or a write.
    void set_io_timeout(std::chrono::milliseconds timeout);
    //! Closes the connection; later reads and writes throw NetworkError.
    void close() noexcept;

  private:
    struct State;
    explicit Transport(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vexa::ch_native
