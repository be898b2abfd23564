#pragma once
// SASL framing of HiveServer2's Thrift transport, which Thrift's C++ library lacks. During the
// negotiation each message is a frame of a status byte, a 4-byte big-endian length and the
// payload; the client sends START with the mechanism name "PLAIN" and then OK with the PLAIN
// response (an empty authorisation identity, the user name and the password, each after a zero
// byte), and the server answers COMPLETE, or BAD or ERROR with its reason. PLAIN wraps nothing,
// so afterwards every Thrift message travels as one frame of a 4-byte big-endian length and the
// message (SaslDataTransport), in both directions.
//
// Every length read from the peer is checked against a limit before anything is allocated.
// A transport belongs to one thread at a time.

#include <thrift/transport/TTransport.h>
#include <thrift/transport/TVirtualTransport.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vexa::sqlengines {

//! A failure of the Hive client: the server unreachable or silent, a refused login, an error
//! status of a call, an answer that breaks the protocol.
class HiveError : public util::Error {
  public:
    using Error::Error;
};

enum class SaslStatus : std::uint8_t { start = 1, ok = 2, bad = 3, error = 4, complete = 5 };

struct SaslFrame {
    SaslStatus status;
    std::string payload;
};

//! Writes one negotiation frame and flushes it.
void write_sasl_frame(apache::thrift::transport::TTransport& transport, SaslStatus status,
                      std::string_view payload);
//! Reads one negotiation frame. Throws HiveError for an unknown status or a payload longer than
//! `max_payload`, and Thrift's transport errors when the peer closes or does not answer in time.
[[nodiscard]] SaslFrame read_sasl_frame(apache::thrift::transport::TTransport& transport,
                                        std::uint32_t max_payload);

//! The client's side of a PLAIN negotiation on the open `transport`. Throws HiveError "Bad
//! status: 3 (<the server's reason>)" when the server refuses, and what read_sasl_frame throws.
void sasl_plain_login(apache::thrift::transport::TTransport& transport, std::string_view user,
                      std::string_view password);

//! The data frames after the negotiation, over `inner`: writes are collected and sent as one
//! frame at flush; reads take one frame at a time. A frame longer than `max_frame` fails the read
//! with HiveError. Each frame read also becomes the protocol's bound on the sizes it reads.
class SaslDataTransport : public apache::thrift::transport::TVirtualTransport<SaslDataTransport> {
  public:
    SaslDataTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner,
                      std::uint32_t max_frame);

    bool isOpen() const override { return inner_->isOpen(); }
    bool peek() override { return position_ < frame_.size() || inner_->peek(); }
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    uint32_t read(uint8_t* buffer, uint32_t length);
    void write(const uint8_t* buffer, uint32_t length);
    void flush() override;

    [[nodiscard]] const std::shared_ptr<apache::thrift::transport::TTransport>& inner() const {
        return inner_;
    }

  private:
    std::shared_ptr<apache::thrift::transport::TTransport> inner_;
    const std::uint32_t max_frame_;
    std::string frame_;  // the frame being read
    std::size_t position_ = 0;
    std::string pending_;  // what the next flush sends
};

}  // namespace vexa::sqlengines
