/*
 * Decodes and encodes protocol values over byte buffers. The reader's values all go through
 * need(), which refills the buffer from the source, and then move the position on; mark() and
 * take_marked() let a caller collect a run of bytes and take the buffer away with them. The writer
 * appends to a growing packet.
 */
#include "ch_native/wire.hpp"

#include <algorithm>
#include <bit>

namespace vexa::ch_native {

static_assert(std::endian::native == std::endian::little,
              "the native protocol's integers are read in the machine's own order");

namespace {

// The least the buffer grows by; beyond it the buffer doubles with the bytes it holds, so that a
// claimed length never reserves more than twice what really came.
constexpr std::size_t k_min_growth = 64u << 10;

}  // namespace

// May move or reallocate the buffer, so a span from an earlier call must not be used after this
// one.
std::span<const std::byte> WireReader::need(std::size_t count) {
    if (end_ - pos_ >= count) return {buffer_.data() + pos_, end_ - pos_};
    if (count > k_max_buffer - (pos_ - mark_)) {
        throw ProtocolError("a packet of the server passes the " +
                            std::to_string(k_max_buffer >> 20) + " MiB the client holds at once");
    }
    // Drops the bytes before the mark to make room. The three offsets shift together, so distances
    // from the mark stay the same.
    if (mark_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + mark_, end_ - mark_);
        pos_ -= mark_;
        end_ -= mark_;
        mark_ = 0;
    }
    while (end_ - pos_ < count) {
        if (end_ == buffer_.size()) {
            const std::size_t missing = count - (end_ - pos_);
            // With an empty buffer and 1 MiB wanted, the size goes 64, 128, 256 KiB and so on, as
            // long as the bytes keep coming.
            const std::size_t growth = std::max(k_min_growth, std::min(missing, end_));
            buffer_.resize(std::min(end_ + growth, k_max_buffer + k_min_growth));
        }
        const std::size_t got = source_->read_some(buffer_.data() + end_, buffer_.size() - end_);
        if (got == 0) {
            throw ProtocolError("the server closed the connection in the middle of a packet");
        }
        end_ += got;
    }
    return {buffer_.data() + pos_, end_ - pos_};
}

// Seven bits per byte, lowest first, with the high bit set while more follow: AC 02 gives 44 + (2
// << 7) = 300.
std::uint64_t WireReader::varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        const std::uint8_t byte = u8();
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    throw ProtocolError("a variable-length integer of the server runs past 64 bits");
}

std::size_t WireReader::length(std::string_view what, std::size_t cap) {
    const std::uint64_t size = varint();
    if (size > cap) {
        throw ProtocolError(std::string(what) + " of " + std::to_string(size) +
                            " bytes passes the limit of " + std::to_string(cap));
    }
    return static_cast<std::size_t>(size);
}

std::string WireReader::string(std::string_view what, std::size_t cap) {
    const std::size_t size = length(what, cap);
    const auto bytes = need(size);
    std::string out(reinterpret_cast<const char*>(bytes.data()), size);
    pos_ += size;
    return out;
}

void WireReader::mark() { mark_ = pos_; }

MarkedBytes WireReader::take_marked() {
    // With the mark at 10, the position at 50 and the end at 70, the caller gets 50 bytes with
    // base 10, and the last 20 are copied into a new buffer before the resize cuts them off.
    MarkedBytes out{std::move(buffer_), mark_};
    // What was read beyond the position stays for the next packet.
    buffer_.assign(out.bytes.begin() + static_cast<std::ptrdiff_t>(pos_),
                   out.bytes.begin() + static_cast<std::ptrdiff_t>(end_));
    out.bytes.resize(pos_);
    end_ -= pos_;
    pos_ = 0;
    mark_ = 0;
    return out;
}

// The inverse of WireReader::varint(): 300 becomes AC 02, and 0 still takes one byte.
void WireWriter::varint(std::uint64_t value) {
    while (value >= 0x80) {
        u8(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    u8(static_cast<std::uint8_t>(value));
}

void WireWriter::string(std::string_view text) {
    varint(text.size());
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    bytes_.insert(bytes_.end(), p, p + text.size());
}

}  // namespace vexa::ch_native
