#pragma once
// The byte level of ClickHouse's native protocol: little-endian integers, LEB128 variable-length
// integers and length-prefixed strings, read from a source of bytes (a socket, or memory in the
// tests) and written into a packet being built. The protocol never says how long a packet is, so
// the reader asks its source for bytes only as a value needs them: a length read from the wire
// makes the buffer grow with the bytes that really come, never by the length it claims, and every
// length is checked against a cap first. A source that ends inside a value is a ProtocolError.
//
// Readers and writers belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace vexa::ch_native {

//! The peer broke the protocol: a packet cut short, a length beyond its cap, a packet kind that
//! has no place here. The connection cannot be used afterwards.
class ProtocolError : public util::Error {
  public:
    using Error::Error;
};

//! The most bytes one text of a packet's frame may take (names, type texts, exception texts).
inline constexpr std::size_t k_max_text = 16u << 20;
//! The most bytes the reader holds at once: one block of a result and what follows it.
inline constexpr std::size_t k_max_buffer = 1u << 30;

//! Where a reader's bytes come from.
class Source {
  public:
    virtual ~Source() = default;
    //! Reads at most `size` bytes into `out` and answers how many; 0 at the end of the data.
    //! May wait (a socket, up to its time-out) and throw its own errors.
    virtual std::size_t read_some(std::byte* out, std::size_t size) = 0;
};

//! Bytes handed over by a reader: the marked bytes start at `base`.
struct MarkedBytes {
    std::vector<std::byte> bytes;
    std::size_t base = 0;
};

//! Reads the protocol's values from a Source.
class WireReader {
  public:
    explicit WireReader(Source& source) : source_(&source) {}

    //! Bytes from the current position on, at least `count` of them; reads from the source
    //! until they are there. Throws ProtocolError when the source ends first or the buffer
    //! would pass k_max_buffer.
    std::span<const std::byte> need(std::size_t count);
    //! Moves the position `count` bytes on (they must have been made available with need()).
    void skip(std::size_t count) { pos_ += count; }

    std::uint8_t u8() { return load<std::uint8_t>(); }
    std::uint64_t varint();
    template <class T>
    requires std::is_trivially_copyable_v<T> T load() {
        const auto bytes = need(sizeof(T));
        T value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    //! A length-prefixed string of at most `cap` bytes (ProtocolError naming `what` above it).
    std::string string(std::string_view what, std::size_t cap = k_max_text);
    //! A string's length, checked against `cap`; its bytes follow.
    std::size_t length(std::string_view what, std::size_t cap);

    //! Marks the current position: the bytes from here on stay where they are (relative to the
    //! mark) until take_marked().
    void mark();
    //! Offset of the current position from the mark.
    [[nodiscard]] std::size_t marked_size() const { return pos_ - mark_; }
    //! The bytes from the mark to the current position, handed over without a copy; the reader
    //! keeps what it has read beyond them, and the mark moves to the position.
    MarkedBytes take_marked();

  private:
    Source* source_;
    std::vector<std::byte> buffer_;
    std::size_t pos_ = 0;   // next byte to read
    std::size_t end_ = 0;   // end of the bytes read from the source
    std::size_t mark_ = 0;  // bytes before it may be dropped
};

//! Builds one packet for the server.
class WireWriter {
  public:
    void u8(std::uint8_t value) { bytes_.push_back(static_cast<std::byte>(value)); }
    void varint(std::uint64_t value);
    template <class T>
    requires std::is_trivially_copyable_v<T>
    void store(T value) {
        const auto* p = reinterpret_cast<const std::byte*>(&value);
        bytes_.insert(bytes_.end(), p, p + sizeof(T));
    }
    void string(std::string_view text);

    [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }
    void clear() { bytes_.clear(); }

  private:
    std::vector<std::byte> bytes_;
};

}  // namespace vexa::ch_native
