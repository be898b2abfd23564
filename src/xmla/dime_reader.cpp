/*
 * Reads DIME records from a byte stream, either bytes in memory or a non-blocking socket with a
 * timeout. Record::load pulls the fields in wire order through a BufferedReader, which refills
 * from the stream when it runs dry. A read of 0 bytes stands for the end of the stream: the reader
 * remembers it, its exact reads turn it into IncompleteReadError, and load answers that with a
 * terminating record or passes it on, depending on how far it got. load_all relies on that record
 * to stop.
 */
#include "xmla/dime_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "logger_conf.hpp"
#include "util/text_forms.hpp"

namespace vexa::xmla::dime {

namespace {

using Clock = std::chrono::steady_clock;

// Makes `out` hold at least `capacity` bytes with no more room than that. std::string's own
// growth doubles its capacity at the least, which would leave up to half of a large field unused.
void grow_to(Bytes& out, std::size_t capacity) {
    if (out.capacity() >= capacity) return;
    Bytes larger;
    larger.reserve(capacity);
    larger.append(out);
    out.swap(larger);
}

// A fixed-width field: an unsigned big-endian integer of `width` bytes. The end of the stream
// before its first byte is noted in the log, whatever the caller's debugging.
std::uint32_t read_uint(BufferedReader& stream, std::size_t width) {
    // Room for the widest field, the 4-byte data length; width must not exceed it.
    char bytes[4];
    try {
        stream.read_exactly(bytes, width);
    } catch (const IncompleteReadError& error) {
        if (error.partial_size() == 0) debug_log("EOF reached");
        throw;
    }
    // The first byte ends up highest: 01 02 gives (1 << 8) | 2 = 258. The cast stops bytes from 80
    // up from being sign-extended over the bits already gathered.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// A field of `count` bytes and its padding; none for a count of 0. The end of the stream inside
// the padding is no error.
std::optional<Bytes> read_padded(BufferedReader& stream, std::size_t count) {
    if (count == 0) return std::nullopt;
    Bytes value;
    stream.read_exactly(value, count);
    // 5 bytes have 3 of padding, 8 have none. The count returned by skip() is ignored; if the
    // stream ended there, the next field's read meets the end.
    stream.skip(len_with_pad(count) - count);
    return value;
}

}  // namespace

IncompleteReadError::IncompleteReadError(std::size_t partial_size, std::size_t expected,
                                         std::source_location where)
    : Error(where, {std::to_string(partial_size) + " bytes read on a total of " +
                    std::to_string(expected) + " expected bytes"}),
      partial_size_(partial_size),
      expected_(expected) {}

RecordTooLarge::RecordTooLarge(std::uint64_t data_length, std::source_location where)
    : Error(where, {"DIME record declares " + std::to_string(data_length) +
                    " bytes of data, more than the " + std::to_string(k_max_data_length) +
                    " a record may hold"}) {}

// most_per_read is raised to at least 1, since a read of 0 bytes would pass for the end of the
// stream.
MemoryStream::MemoryStream(Bytes input, std::size_t most_per_read)
    : input_(std::move(input)), most_per_read_(std::max<std::size_t>(most_per_read, 1)) {}

std::size_t MemoryStream::read_some(char* out, std::size_t size) {
    const std::size_t n = std::min({size, most_per_read_, input_.size() - position_});
    std::memcpy(out, input_.data() + position_, n);
    position_ += n;
    return n;
}

SocketStream::SocketStream(util::FileDescriptor socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
    // In non-blocking mode recv and send return at once with EAGAIN, so the waiting happens in
    // wait(), where the timeout applies. The other status flags are kept.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        util::throw_os_error(errno);
    }
}

void SocketStream::wait(short events) const {
    // The deadline is fixed once, so interrupted or capped polls do not extend it. Each call
    // starts a new one: the timeout limits a single pause of the peer, not a whole read or write.
    const Clock::time_point deadline = Clock::now() + timeout_;
    while (true) {
        // Rounded up, so that a rest of 0.3 ms polls for 1 ms instead of counting as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw TimeoutError("Timed out waiting " + std::to_string(timeout_.count()) +
                               " ms for the peer to " +
                               (events == POLLIN ? "send" : "take more bytes"));
        }
        pollfd entry{socket_.get(), events, 0};
        // The cap keeps the value within an int; a poll that ends at the cap with time left goes
        // round again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        // Errors and hang-ups also give a positive count; the recv or send that follows reports
        // them.
        if (ready > 0) return;
        if (ready < 0 && errno != EINTR) util::throw_os_error(errno);
    }
}

std::size_t SocketStream::read_some(char* out, std::size_t size) {
    while (true) {
        const ssize_t got = ::recv(socket_.get(), out, size, 0);
        // 0 is the peer's orderly close and goes back to the caller as the end of the stream.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) util::throw_os_error(errno);
        wait(POLLIN);
    }
}

void SocketStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part, which is then cut off the front. With MSG_NOSIGNAL a closed
        // connection gives an error code instead of a signal that by default ends the process.
        const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) util::throw_os_error(errno);
        wait(POLLOUT);
    }
}

// The buffer has at least 16 bytes; one without room would make reads return 0 and look like the
// end.
BufferedReader::BufferedReader(ByteStream& stream, std::size_t buffer_size)
    : stream_(stream), capacity_(std::max<std::size_t>(buffer_size, 16)) {}

// Overwrites the buffer from its start, so call it only when begin_ equals end_. Once a read has
// given 0 bytes, ended_ stays set and the stream is not asked again.
bool BufferedReader::fill() {
    if (ended_) return false;
    if (!buffer_) buffer_ = std::make_unique<char[]>(capacity_);
    begin_ = 0;
    end_ = stream_.read_some(buffer_.get(), capacity_);
    ended_ = end_ == 0;
    return !ended_;
}

// Hands out only what is buffered, without reading. A null out drops the bytes, as skip() needs.
// consumed_ leaves out bytes still waiting in the buffer.
std::size_t BufferedReader::take(char* out, std::size_t n) {
    const std::size_t count = std::min(n, end_ - begin_);
    if (out != nullptr) std::memcpy(out, buffer_.get() + begin_, count);
    begin_ += count;
    consumed_ += count;
    return count;
}

// Refills at most once, so it can return less than n; for n above 0, a result of 0 means the end.
std::size_t BufferedReader::read_at_most(char* out, std::size_t n) {
    if (n == 0) return 0;
    if (begin_ == end_ && !fill()) return 0;
    return take(out, n);
}

void BufferedReader::read_exactly(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const std::size_t step = read_at_most(out + got, n - got);
        if (step == 0) throw IncompleteReadError(got, n);
        got += step;
    }
}

// Memory grows with the bytes that arrive, so a large claimed length alone does not reserve it.
// With a 4096-byte buffer, n = 10000 and reads that fill their room: 4096 bytes come in directly,
// the room doubles to 8192 and is filled, and the last 1808, less than a buffer, go through
// fill().
void BufferedReader::read_exactly(Bytes& out, std::size_t n) {
    out.clear();
    // A first step of at most one buffer, whatever `n` claims; then doubling with what came.
    grow_to(out, std::min(n, capacity_));
    while (out.size() < n) {
        // Buffered bytes go first, as they precede whatever the stream gives next.
        if (begin_ < end_) {
            const std::size_t count = std::min(n - out.size(), end_ - begin_);
            if (out.size() + count > out.capacity()) {
                grow_to(out, std::min(n, std::max(out.size() + count, 2 * out.capacity())));
            }
            out.append(buffer_.get() + begin_, count);
            begin_ += count;
            consumed_ += count;
        } else if (ended_) {
            throw IncompleteReadError(out.size(), n);
        } else if (n - out.size() >= capacity_) {
            // A long field goes straight into its own bytes, without passing the buffer; never
            // past its end (a small string's capacity can be more than the field).
            if (out.size() == out.capacity()) grow_to(out, std::min(n, 2 * out.capacity()));
            const std::size_t size = out.size();
            const std::size_t room = std::min(out.capacity(), n) - size;
            // The string is stretched to receive the bytes, then cut back to what came, so that
            // its size again equals the bytes read.
            out.resize(size + room);
            const std::size_t got = stream_.read_some(out.data() + size, room);
            out.resize(size + got);
            consumed_ += got;
            ended_ = got == 0;
        } else {
            // Less than a buffer is missing, so a whole buffer is requested; bytes beyond this
            // field serve the next ones.
            fill();
        }
    }
}

std::size_t BufferedReader::skip(std::size_t n) {
    std::size_t skipped = 0;
    while (skipped < n) {
        // The end of the stream is no error here; it shows as a returned count below n.
        if (begin_ == end_ && !fill()) break;
        skipped += take(nullptr, n - skipped);
    }
    return skipped;
}

Record Record::load(BufferedReader& stream, bool do_debug) {
    if (do_debug) debug_log("loading record");
    // The end of the stream before the type field is complete gives the terminating record;
    // after it (inside the data) it is an error.
    bool header_done = false;
    std::uint64_t total = 0;
    try {
        const std::uint32_t first = read_uint(stream, 1);
        // total grows only after a field is complete: a stream that ends after 3 bytes, halfway
        // through options_len, leaves it at 2.
        total += 1;
        // The reverse of Layout's first byte: 14 gives mb 1, me 1, cf 0 and version 14 >> 3 = 1.
        const int mb = (first & 0x04) != 0;
        const int me = (first & 0x02) != 0;
        const int cf = (first & 0x01) != 0;
        const int version = static_cast<int>(first >> 3);
        if (std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), version) ==
            SUPPORTED_VERSIONS.end()) {
            throw UnsupportedVersion(version);
        }
        if (do_debug) {
            debug_log("flags mb=" + std::string(util::py_bool(mb)) + ", me=" +
                      std::string(util::py_bool(me)) + ", cf=" + std::string(util::py_bool(cf)) +
                      ", version=" + std::to_string(version));
        }
        read_uint(stream, 1);  // the type-name format and reserved bits: not used
        total += 1;
        const std::uint32_t options_len = read_uint(stream, 2);
        total += 2;
        const std::uint32_t id_len = read_uint(stream, 2);
        total += 2;
        const std::uint32_t type_len = read_uint(stream, 2);
        total += 2;
        const std::uint32_t data_len = read_uint(stream, 4);
        total += 4;
        if (do_debug) {
            debug_log("options_len=" + std::to_string(options_len) + ", id_len=" +
                      std::to_string(id_len) + ", type_len=" + std::to_string(type_len) +
                      " data_len=" + std::to_string(data_len));
        }
        // Checked before anything of the record's fields is read or allocated.
        if (data_len > k_max_data_length) throw RecordTooLarge(data_len);
        const std::optional<Bytes> option_bytes = read_padded(stream, options_len);
        total += len_with_pad(options_len);
        std::optional<int> options;
        // Only the first option byte is kept. read_padded gives no value for a count of 0, so
        // front() has a byte to read.
        if (option_bytes) options = static_cast<unsigned char>(option_bytes->front());
        if (do_debug) {
            debug_log("options=" +
                      (options ? std::to_string(*options) : std::string(util::k_py_none)));
        }
        std::optional<Bytes> id = read_padded(stream, id_len);
        total += len_with_pad(id_len);
        std::optional<Bytes> type = read_padded(stream, type_len);
        total += len_with_pad(type_len);
        header_done = true;
        std::optional<Bytes> data = read_padded(stream, data_len);
        total += len_with_pad(data_len);
        std::optional<RecordType> record_type;
        if (type) record_type = std::move(*type);
        return Record(std::move(record_type), std::move(data), std::move(id), options, mb, me, cf,
                      version, total);
    } catch (const IncompleteReadError&) {
        if (header_done) throw;
        // me = 1 is what stops load_all on an ended stream. If no byte came at all, total is 0.
        return Record(Bytes(), Bytes(), std::nullopt, 0, 0, 1, 0, DEFAULT_VERSION, total);
    }
}

std::vector<Record> Record::load_all(BufferedReader& stream) {
    std::vector<Record> records;
    // The record with me set is kept too, so a stream that ends between records adds the
    // terminating record to the list.
    do {
        records.push_back(load(stream));
    } while (!records.back().me);
    return records;
}

Message Message::load(BufferedReader& stream) { return Message(Record::load_all(stream)); }

}  // namespace vexa::xmla::dime
