/*
 * Frames the bytes exchanged with the Hive server, first for the login and then for Thrift's
 * messages. sasl_plain_login has to finish on the raw transport before a SaslDataTransport reads
 * or writes over it, because login frames begin with a status byte that data frames lack. After
 * that, write only gathers bytes until flush sends them as one frame, and read hands out the bytes
 * of one received frame before it takes the next.
 */
#include "sqlengines/hive_sasl.hpp"

#include <algorithm>
#include <cstring>

namespace vexa::sqlengines {

namespace {

using apache::thrift::transport::TTransport;

// Highest byte first, whatever the machine's own order: 300 is written as 00 00 01 2C.
void put_length(std::string& out, std::uint32_t length) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift & 0xFF);
}

std::uint32_t read_length(TTransport& transport) {
    std::uint8_t bytes[4];
    transport.readAll(bytes, 4);
    // Each byte is widened before its shift: as a plain int, a first byte of 128 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

void write_sasl_frame(TTransport& transport, SaslStatus status, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(status);
    put_length(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    transport.write(reinterpret_cast<const std::uint8_t*>(frame.data()),
                    static_cast<std::uint32_t>(frame.size()));
    transport.flush();
}

SaslFrame read_sasl_frame(TTransport& transport, std::uint32_t max_payload) {
    std::uint8_t status = 0;
    transport.readAll(&status, 1);
    // Tested before the length is read, so a peer that speaks another protocol fails here and the
    // cast below only meets values of the enum.
    if (status < 1 || status > 5)
        throw HiveError("the Hive server sent an unknown SASL status " + std::to_string(status));
    const std::uint32_t length = read_length(transport);
    if (length > max_payload)
        throw HiveError("the Hive server sent a SASL frame of " + std::to_string(length) +
                        " bytes");
    std::string payload(length, '\0');
    if (length > 0) transport.readAll(reinterpret_cast<std::uint8_t*>(payload.data()), length);
    return {static_cast<SaslStatus>(status), std::move(payload)};
}

void sasl_plain_login(TTransport& transport, std::string_view user, std::string_view password) {
    write_sasl_frame(transport, SaslStatus::start, "PLAIN");
    std::string response;
    // Added as a char, since the literal "\0" would count as an empty C string and add nothing.
    // User "ann" with password "pw" gives 7 bytes: zero, ann, zero, pw.
    response += '\0';
    response += user;
    response += '\0';
    response += password;
    write_sasl_frame(transport, SaslStatus::ok, response);
    const SaslFrame answer = read_sasl_frame(transport, 64 * 1024);
    if (answer.status == SaslStatus::complete) return;
    throw HiveError("Bad status: " + std::to_string(static_cast<int>(answer.status)) + " (" +
                    answer.payload + ")");
}

SaslDataTransport::SaslDataTransport(std::shared_ptr<TTransport> inner, std::uint32_t max_frame)
    : inner_(std::move(inner)), max_frame_(max_frame) {}

uint32_t SaslDataTransport::read(uint8_t* buffer, uint32_t length) {
    // A loop, not a test, because a frame of length 0 brings no bytes and the next one has to be
    // read.
    while (position_ >= frame_.size()) {
        const std::uint32_t size = read_length(*inner_);
        if (size > max_frame_)
            throw HiveError("the Hive server sent a frame of " + std::to_string(size) +
                            " bytes, more than " + std::to_string(max_frame_));
        frame_.assign(size, '\0');
        position_ = 0;
        if (size > 0) inner_->readAll(reinterpret_cast<std::uint8_t*>(frame_.data()), size);
        // Nothing the protocol reads from this message can be longer than the frame itself.
        // (A bound only shrinks, so it is first reset to the transport's maximum.)
        resetConsumedMessageSize();
        resetConsumedMessageSize(static_cast<long>(size));
    }
    // Never crosses into the next frame: with 10 bytes in the frame, a read of 4 gives 4 and a
    // following read of 16 gives the other 6. Callers that need an exact count use readAll.
    const std::size_t take = std::min<std::size_t>(length, frame_.size() - position_);
    std::memcpy(buffer, frame_.data() + position_, take);
    position_ += take;
    return static_cast<uint32_t>(take);
}

void SaslDataTransport::write(const uint8_t* buffer, uint32_t length) {
    pending_.append(reinterpret_cast<const char*>(buffer), length);
}

void SaslDataTransport::flush() {
    std::string frame;
    frame.reserve(4 + pending_.size());
    put_length(frame, static_cast<std::uint32_t>(pending_.size()));
    frame += pending_;
    // Emptied before the write, so a message whose sending fails is not sent again in front of the
    // next one.
    pending_.clear();
    inner_->write(reinterpret_cast<const std::uint8_t*>(frame.data()),
                  static_cast<std::uint32_t>(frame.size()));
    inner_->flush();
}

}  // namespace vexa::sqlengines
