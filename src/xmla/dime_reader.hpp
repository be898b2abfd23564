#pragma once
// Reading DIME records back from a byte stream (Record::load, Record::load_all, Message::load in
// dime.hpp), and the stream seam that the reading and the writing share: a ByteStream is a
// socket (SocketStream, every wait bounded by a time-out the caller sets) or bytes in memory
// (MemoryStream, for tests); a BufferedReader over it gives the reads the record reader needs,
// "read at most n" and "read exactly n".
//
// A TCP client writes a message with Message::save into one buffer and hands that to
// SocketStream::write_all in one send; it reads the answer with Record::load_all (or record by
// record with Record::load when it bounds the whole answer itself) through one BufferedReader
// kept for the connection's life, since the reader may hold bytes that follow the last record.
//
// The reader bounds what a peer can make it hold: a record declaring more than
// k_max_data_length bytes of data is refused as soon as its header is read, and the buffers grow
// with the bytes that arrive, never ahead of them by more than one read buffer. The whole answer
// and the waits are the caller's to bound.
//
// Streams and readers belong to one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "util/error.hpp"
#include "util/file_descriptor.hpp"
#include "xmla/dime.hpp"

namespace vexa::xmla::dime {

//! The most data bytes one record may declare: 16 MiB (the records of sealed answers hold at
//! most 64 KiB).
inline constexpr std::uint64_t k_max_data_length = std::uint64_t{16} << 20;

//! The stream ended before a read had all its bytes: "3 bytes read on a total of 10 expected
//! bytes". The bytes that came are consumed.
class IncompleteReadError : public util::Error {
  public:
    IncompleteReadError(std::size_t partial_size, std::size_t expected,
                        std::source_location where = std::source_location::current());
    [[nodiscard]] std::size_t partial_size() const noexcept { return partial_size_; }
    [[nodiscard]] std::size_t expected() const noexcept { return expected_; }

  private:
    std::size_t partial_size_;
    std::size_t expected_;
};

//! A record declares more data than k_max_data_length; nothing of its data has been read.
class RecordTooLarge : public util::Error {
  public:
    explicit RecordTooLarge(std::uint64_t data_length,
                            std::source_location where = std::source_location::current());
};

//! A wait of a socket ran out: the peer sent nothing, or took nothing, for the stream's time-out.
class TimeoutError : public util::Error {
  public:
    using Error::Error;
};

//! Where a reader's bytes come from and a writer's bytes go.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    //! Waits until at least one byte has arrived or the peer has ended the stream, then reads up
    //! to `size` of them into `out` (size > 0); answers how many, 0 only at the end of the
    //! stream. Throws the stream's own errors (TimeoutError, util::OSError).
    virtual std::size_t read_some(char* out, std::size_t size) = 0;
    //! Hands all of `bytes` to the peer. Throws the stream's own errors.
    virtual void write_all(std::string_view bytes) = 0;
};

//! Bytes in memory as a stream: reads take from `input`, at most `most_per_read` at a time (as
//! packets would come), and writes are kept in written().
class MemoryStream final : public ByteStream {
  public:
    explicit MemoryStream(Bytes input, std::size_t most_per_read = SIZE_MAX);
    std::size_t read_some(char* out, std::size_t size) override;
    void write_all(std::string_view bytes) override { written_.append(bytes); }

    //! How many bytes of the input have been read.
    [[nodiscard]] std::size_t position() const noexcept { return position_; }
    [[nodiscard]] const Bytes& written() const noexcept { return written_; }

  private:
    Bytes input_;
    std::size_t most_per_read_;
    std::size_t position_ = 0;
    Bytes written_;
};

//! A connected TCP socket as a stream (tools::open_tcp makes one); closed when it goes. Each wait
//! for the socket to become readable or writable lasts at most the time-out, else TimeoutError.
class SocketStream final : public ByteStream {
  public:
    //! Takes the socket over and makes it non-blocking.
    SocketStream(util::FileDescriptor socket, std::chrono::milliseconds timeout);
    //! Throws TimeoutError, or util::OSError for a broken connection.
    std::size_t read_some(char* out, std::size_t size) override;
    //! Sends everything, in as few calls as the socket takes it. Throws as read_some does; a peer
    //! that has gone is util::OSError (EPIPE), never a signal.
    void write_all(std::string_view bytes) override;

    //! Replaces the time-out of every later wait.
    void set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }
    [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  private:
    void wait(short events) const;

    util::FileDescriptor socket_;
    std::chrono::milliseconds timeout_;
};

//! Buffered reads from a ByteStream: reads ahead at most one buffer (64 KiB by default), and
//! reads large fields straight into their own bytes.
class BufferedReader {
  public:
    static constexpr std::size_t k_buffer_size = 64 * 1024;

    //! Reads from `stream`, which must outlive the reader.
    explicit BufferedReader(ByteStream& stream, std::size_t buffer_size = k_buffer_size);

    //! Waits until at least one byte is there or the stream has ended, then takes up to `n`
    //! (n > 0) into `out`; answers how many, 0 only at the end of the stream.
    std::size_t read_at_most(char* out, std::size_t n);
    //! Takes exactly `n` bytes into `out`. Throws IncompleteReadError when the stream ends
    //! first; the bytes that came are consumed.
    void read_exactly(char* out, std::size_t n);
    //! The same into a byte string, which is replaced; it grows with the bytes that arrive (by
    //! doubling, to at most `n`), never to `n` at once.
    void read_exactly(Bytes& out, std::size_t n);
    //! Takes up to `n` bytes and drops them, waiting until all have come or the stream has
    //! ended; answers how many were taken.
    std::size_t skip(std::size_t n);

    //! How many bytes the reader has handed out or dropped.
    [[nodiscard]] std::uint64_t consumed() const noexcept { return consumed_; }
    //! Bytes read from the stream and not yet taken.
    [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }

  private:
    // Reads the stream into the empty buffer; false at the end of the stream.
    bool fill();
    std::size_t take(char* out, std::size_t n);

    ByteStream& stream_;
    const std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;  // made on the first read
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;
    bool ended_ = false;
};

}  // namespace vexa::xmla::dime
