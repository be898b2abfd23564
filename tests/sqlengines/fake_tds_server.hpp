/*
 * Plays the server side of a database connection, so that a client can be tested against answers
 * the test spells out byte by byte. The free functions turn C++ values into wire bytes: a Column
 * describes a type, and the matching value function encodes a cell of it with its length prefix.
 * An Answer strings these into tokens, which the script must append in wire order: columns, then
 * rows, then the closing DONE. FakeTdsServer accepts on one thread and runs serve() on another per
 * connection, where a loop reads one whole message, picks the reply by packet type and sends it
 * before reading the next. What the connections record for the test sits behind one mutex or in
 * atomics, so it can be read while they run.
 */
#pragma once
// A fake SQL Server on 127.0.0.1 that speaks TDS 7.4 as Microsoft's protocol description [MS-TDS]
// lays it out: packets of an 8-byte header; PRELOGIN answered without encryption; LOGIN7 read
// (user, password with its nibble swap and 0xA5 mask, database, packet size) and answered with
// ENVCHANGE, LOGINACK and DONE, or with ERROR 18456 for a wrong password; SQL batches (after their
// ALL_HEADERS) handed to the test's script, whose tokens (COLMETADATA, ROW, INFO, ERROR, DONE)
// are sent in packets of the negotiated size; an attention answered with DONE_ATTN.
//
// Each connection is served on a thread of its own; the destructor stops and joins them all.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test::tds {

//! UTF-8 to UTF-16LE bytes.
inline std::string ucs2(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = c;
        int extra = 0;
        // The lead byte gives the number of continuation bytes and its own payload bits. For the
        // euro sign, E2 82 AC: E2 leaves 2 with two bytes to follow, 82 makes it 0x82, and AC
        // makes it 0x20AC, written as AC 20.
        if (c >= 0xF0) {
            code = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            code = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            code = c & 0x1F;
            extra = 1;
        }
        ++i;
        // The second condition ends a sequence that the text cuts short, so no byte past the end
        // is read.
        for (int k = 0; k < extra && i < text.size(); ++k, ++i)
            code = code << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
        auto unit = [&](std::uint32_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8 & 0xFF);
        };
        // Code points beyond 16 bits take two units, a surrogate pair. U+1F600 less 0x10000 is
        // 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xD800 | code >> 10);
            unit(0xDC00 | (code & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

//! UTF-16LE bytes to UTF-8.
inline std::string utf8(std::string_view bytes) {
    std::string out;
    // An odd byte left at the end is dropped, since a unit needs two.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t code =
            static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        // A high surrogate with another unit behind it is joined with that unit: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step over two bytes keeps the second
        // unit from being read again. A high surrogate at the very end is written as a three-byte
        // sequence of its own.
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                                      static_cast<unsigned char>(bytes[i + 3]) << 8;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

//! Little-endian bytes of an integer.
template <class T>
std::string le(T value, std::size_t size = sizeof(T)) {
    std::string out;
    // The cast sign-extends a negative value, so cutting it to fewer bytes keeps its two's
    // complement form: le(-2, 3) is FE FF FF. A value too large for `size` loses its upper bytes,
    // and `size` may be at most 8, the width of the shifted integer.
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(bits >> (8 * i) & 0xFF);
    return out;
}

//! B_VARCHAR: a count of characters in one byte, then UTF-16LE.
inline std::string b_varchar(std::string_view text) {
    const std::string units = ucs2(text);
    // The count is of UTF-16 units, so a character outside the basic plane counts as two. One byte
    // holds it, which limits the text to 255 units.
    return static_cast<char>(units.size() / 2) + units;
}
//! US_VARCHAR: a count of characters in two bytes, then UTF-16LE.
inline std::string us_varchar(std::string_view text) {
    const std::string units = ucs2(text);
    return le<std::uint16_t>(static_cast<std::uint16_t>(units.size() / 2)) + units;
}

//! The collation Latin1_General_CI_AS (code page 1252).
inline const std::string k_latin1_collation("\x09\x04\xD0\x00\x34", 5);

//! One column of a COLMETADATA token: its TYPE_INFO bytes and name.
struct Column {
    // Starts with the type byte; what follows it (size, precision, scale, collation) depends on
    // the type and is copied into the token unchanged.
    std::string type_info;
    std::string name;
};

// TYPE_INFO of the types the tests send.
inline Column intn(std::string name, int size) {
    return {std::string("\x26", 1) + static_cast<char>(size), std::move(name)};
}
inline Column bitn(std::string name) { return {std::string("\x68\x01", 2), std::move(name)}; }
// The declared length of 17 bytes matches what decimal_value writes for any precision. The scale
// lives only in the column: with scale 2 an unscaled 12345 reads as 123.45.
inline Column decimaln(std::string name, int precision, int scale) {
    return {std::string("\x6A\x11", 2) + static_cast<char>(precision) + static_cast<char>(scale),
            std::move(name)};
}
inline Column moneyn(std::string name, int size) {
    return {std::string("\x6E", 1) + static_cast<char>(size), std::move(name)};
}
inline Column fltn(std::string name, int size) {
    return {std::string("\x6D", 1) + static_cast<char>(size), std::move(name)};
}
inline Column varchar(std::string name) {
    return {std::string("\xA7", 1) + le<std::uint16_t>(8000) + k_latin1_collation, std::move(name)};
}
// The limit is in bytes, not characters: 8000 bytes are 4000 UTF-16 units.
inline Column nvarchar(std::string name) {
    return {std::string("\xE7", 1) + le<std::uint16_t>(8000) + k_latin1_collation, std::move(name)};
}
// A text type also carries the name of its table in the column description: here one name part,
// "t".
inline Column ntext(std::string name) {
    return {std::string("\x63", 1) + le<std::uint32_t>(0x7FFFFFFF) + k_latin1_collation +
                static_cast<char>(1) + us_varchar("t"),
            std::move(name)};
}
inline Column daten(std::string name) { return {std::string("\x28", 1), std::move(name)}; }
// The second byte is the scale, 7, which fixes the time part of a cell at the five bytes that
// time_value and its datetime2 and datetimeoffset relatives write.
inline Column timen(std::string name) { return {std::string("\x29\x07", 2), std::move(name)}; }
inline Column datetime2n(std::string name) { return {std::string("\x2A\x07", 2), std::move(name)}; }
inline Column datetimeoffsetn(std::string name) {
    return {std::string("\x2B\x07", 2), std::move(name)};
}
inline Column datetimn(std::string name, int size) {
    return {std::string("\x6F", 1) + static_cast<char>(size), std::move(name)};
}
inline Column guid(std::string name) { return {std::string("\x24\x10", 2), std::move(name)}; }
inline Column varbinary(std::string name) {
    return {std::string("\xA5", 1) + le<std::uint16_t>(8000), std::move(name)};
}

// Row values of those types (TYPE_VARBYTE with the length prefix of each type).
inline std::string null1() { return std::string(1, '\0'); }
// NULL for the types with a two-byte length. It differs from an empty string, which varchar_value
// writes as 00 00.
inline std::string null2() { return "\xFF\xFF"; }
inline std::string int_value(std::int64_t value, int size) {
    return static_cast<char>(size) + le(value, static_cast<std::size_t>(size));
}
inline std::string bit_value(bool value) { return std::string("\x01", 1) + (value ? '\1' : '\0'); }
//! unscaled as a DECIMALN of 17 bytes: the sign (1: positive) and 16 bytes of magnitude.
inline std::string decimal_value(__int128 unscaled) {
    const bool negative = unscaled < 0;
    // The negation is done unsigned, so that the lowest __int128, which has no positive
    // counterpart, does not overflow. For -5 the cast gives 2^128 - 5 and negating that gives 5.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(unscaled) : unscaled;
    std::string out = std::string("\x11", 1) + (negative ? '\0' : '\1');
    for (int i = 0; i < 16; ++i) out += static_cast<char>(magnitude >> (8 * i) & 0xFF);
    return out;
}
//! money of `units` ten-thousandths: the high four bytes, then the low four.
inline std::string money_value(std::int64_t units) {
    // For 1.5 the units are 15000, or 0x3A98: four zero bytes, then 98 3A 00 00. Each half is
    // little-endian, although the high half comes first.
    const auto bits = static_cast<std::uint64_t>(units);
    return std::string("\x08", 1) + le<std::uint32_t>(static_cast<std::uint32_t>(bits >> 32)) +
           le<std::uint32_t>(static_cast<std::uint32_t>(bits));
}
inline std::string float_value(double value) {
    std::uint64_t bits;
    // memcpy takes over the bit pattern of the double; a cast would convert its value to an
    // integer instead.
    std::memcpy(&bits, &value, 8);
    return std::string("\x08", 1) + le(bits);
}
inline std::string real_value(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return std::string("\x04", 1) + le(bits);
}
// The bytes go out unconverted, so the caller supplies them in the code page of the column's
// collation. The two-byte length allows at most 65534, as 0xFFFF stands for NULL.
inline std::string varchar_value(std::string_view bytes) {
    return le<std::uint16_t>(static_cast<std::uint16_t>(bytes.size())) + std::string(bytes);
}
// The length counts bytes after the conversion: "ab" is sent with length 4.
inline std::string nvarchar_value(std::string_view text) { return varchar_value(ucs2(text)); }
inline std::string ntext_value(std::string_view text) {
    const std::string units = ucs2(text);
    // The text pointer (its length, then 16 bytes) and the 8-byte timestamp are filler that has to
    // be there for the reader to find the length. That length is in bytes and takes four of them.
    return std::string("\x10", 1) + std::string(16, 'p') + std::string(8, 't') +
           le<std::uint32_t>(static_cast<std::uint32_t>(units.size())) + units;
}
//! Days since 0001-01-01.
inline std::string date_value(std::int32_t days) { return std::string("\x03", 1) + le(days, 3); }
//! A time of scale 7 in units of 100 ns.
inline std::string time_value(std::uint64_t units) { return std::string("\x05", 1) + le(units, 5); }
// The time comes before the date, and the length 8 is their 5 + 3 bytes.
inline std::string datetime2_value(std::uint64_t units, std::int32_t days) {
    return std::string("\x08", 1) + le(units, 5) + le(days, 3);
}
//! The UTC instant and the offset in minutes.
inline std::string datetimeoffset_value(std::uint64_t units, std::int32_t days,
                                        std::int16_t minutes) {
    return std::string("\x0A", 1) + le(units, 5) + le(days, 3) + le(minutes);
}
//! Days since 1900-01-01 and 1/300 seconds.
inline std::string datetime_value(std::int32_t days, std::uint32_t ticks) {
    return std::string("\x08", 1) + le(days) + le(ticks);
}
// Minutes since midnight rather than 1/300 seconds, with both parts in two bytes: noon is 720. The
// column has to be datetimn with size 4, where datetime_value needs size 8.
inline std::string smalldatetime_value(std::uint16_t days, std::uint16_t minutes) {
    return std::string("\x04", 1) + le(days) + le(minutes);
}
// The first three parts are little-endian and the last is copied as written, so 00112233-4455-6677
// starts 33 22 11 00 55 44 77 66. d4 must be 8 bytes long to make up the announced 16.
inline std::string guid_value(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                              std::string_view d4) {
    return std::string("\x10", 1) + le(d1) + le(d2) + le(d3) + std::string(d4);
}

//! Token writer of one answer.
class Answer {
  public:
    // Gives the order and types by which the reader splits the rows that follow, so it must come
    // before them.
    void colmetadata(const std::vector<Column>& columns) {
        bytes += '\x81';
        bytes += le<std::uint16_t>(static_cast<std::uint16_t>(columns.size()));
        for (const Column& column : columns) {
            bytes += le<std::uint32_t>(0);       // user type
            bytes += le<std::uint16_t>(0x0001);  // nullable
            bytes += column.type_info;
            bytes += b_varchar(column.name);
        }
    }
    void row(const std::vector<std::string>& values) {
        bytes += '\xD1';
        // Cells have no separators or count. There must be one value for each column, in column
        // order and encoded for its type, or the reader loses its place in the rest of the answer.
        for (const std::string& value : values) bytes += value;
    }
    //! An ERROR (0xAA) or, with `info`, an INFO (0xAB) token.
    void message(std::int32_t number, std::uint8_t severity, std::string_view text,
                 bool info = false) {
        // The body is built first because its size in bytes goes in front of it. After the number
        // come the state (1), the severity, the text, the server name, an empty procedure name and
        // the line number.
        std::string body = le(number) + static_cast<char>(1) + static_cast<char>(severity) +
                           us_varchar(text) + b_varchar("FAKE") + b_varchar("") +
                           le<std::int32_t>(1);
        bytes += info ? '\xAB' : '\xAA';
        bytes += le<std::uint16_t>(static_cast<std::uint16_t>(body.size()));
        bytes += body;
    }
    // Status bits for done(), which can be or-ed together. k_more announces a further result after
    // this DONE, so the last DONE of an answer goes without it.
    static constexpr std::uint16_t k_more = 0x0001;
    static constexpr std::uint16_t k_error = 0x0002;
    static constexpr std::uint16_t k_count = 0x0010;
    static constexpr std::uint16_t k_attention = 0x0020;
    // The row count is written in any case, but a client takes it as valid when `status` has
    // k_count. The integer types fix the widths: two bytes of status, two of command, eight of
    // count.
    void done(std::uint16_t status, std::uint64_t rows = 0) {
        bytes += '\xFD';
        bytes += le(status);
        bytes += le<std::uint16_t>(0xC1);
        bytes += le(rows);
    }
    //! Sent as it stands and then the connection is closed (a truncated answer).
    bool close_after = false;
    //! Nothing is sent for this long first.
    int delay_ms = 0;
    // The tokens so far, without packet headers. It is open to the test so that tokens without a
    // method here, or broken ones, can be appended by hand.
    std::string bytes;
};

//! A SQL batch's answer, written by the test.
using Script = std::function<void(const std::string& sql, Answer& answer)>;

class FakeTdsServer {
  public:
    //! A server whose logins need the password `password` and whose batches `script` answers.
    FakeTdsServer(std::string password, Script script)
        : password_(std::move(password)), script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address keeps port 0, so the system picks a free port and servers of parallel tests
        // do not collide. getsockname then reads the chosen port back into `address`.
        socklen_t size = sizeof address;
        if (listen_fd_ < 0 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot open the fake TDS port");
        port_ = ntohs(address.sin_port);
        // Started last, when the socket listens and port_ is set. A client may connect as soon as
        // the constructor returns, as the backlog holds it until it is accepted.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeTdsServer() {
        stop_ = true;
        // The accept thread is joined first, so that no new connection thread can be added while
        // the list is being emptied.
        accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::scoped_lock lock(mutex_);
            // The threads are moved out under the lock but joined without it: a connection may
            // still need mutex_ to record a login or a batch, and joining while holding it would
            // deadlock.
            threads.swap(threads_);
        }
        for (std::thread& thread : threads) thread.join();
        ::close(listen_fd_);
    }
    FakeTdsServer(const FakeTdsServer&) = delete;
    FakeTdsServer& operator=(const FakeTdsServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    //! The user and database of the last LOGIN7.
    [[nodiscard]] std::string last_user() const {
        std::scoped_lock lock(mutex_);
        return user_;
    }
    [[nodiscard]] std::string last_database() const {
        std::scoped_lock lock(mutex_);
        return database_;
    }
    // Returns a copy, with the batches of all connections in the order in which they were
    // recorded.
    [[nodiscard]] std::vector<std::string> batches() const {
        std::scoped_lock lock(mutex_);
        return batches_;
    }
    [[nodiscard]] int attentions() const { return attentions_; }

  private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The wait is limited to 50 ms so that stop_ is looked at again even when no client
            // comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            // Closed on exec, so a process started by the test does not inherit the connection and
            // keep it open after the server has closed its end.
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::scoped_lock lock(mutex_);
            threads_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Reads exactly `size` bytes; false at the end of the stream or when stopping.
    bool read_exact(int fd, char* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            // Checked after each wait of at most 50 ms, so a silent client cannot hold up the
            // destructor for long.
            if (stop_) return false;
            // A timeout or an interrupted poll just waits again; a client that is slow between
            // bytes is not cut off.
            if (ready <= 0) continue;
            const ssize_t n = ::recv(fd, out + got, size - got, 0);
            // Zero means the client has closed its side, a negative value that the connection
            // failed.
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One message: the packets up to the one with the end-of-message status.
    std::optional<std::pair<int, std::string>> read_message(int fd) {
        std::string payload;
        int type = 0;
        while (true) {
            char header[8];
            if (!read_exact(fd, header, 8)) return std::nullopt;
            type = static_cast<unsigned char>(header[0]);
            const int status = static_cast<unsigned char>(header[1]);
            // The length is big-endian, unlike the integers in the tokens, and includes the
            // header: 10 00 is 4096, a body of 4088 bytes. Anything below 8 would wrap around in
            // the subtraction.
            const std::size_t length =
                static_cast<unsigned char>(header[2]) << 8 | static_cast<unsigned char>(header[3]);
            if (length < 8) return std::nullopt;
            std::string body(length - 8, '\0');
            if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
            payload += body;
            if (status & 0x01) return std::make_pair(type, payload);
        }
    }

    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take just a part, hence the loop. MSG_NOSIGNAL turns a client that has gone
            // into an error return instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The answer in packets of type 4 (tabular result) of at most `packet_size` bytes.
    bool send_message(int fd, std::string_view payload, std::size_t packet_size) {
        // `packet_size` must be greater than 8, and its limit of 32767 keeps the length within the
        // two header bytes.
        const std::size_t room = packet_size - 8;
        std::uint8_t packet_id = 1;
        // With 4096, a payload of 5000 bytes goes as 4088 bytes with status 0 and 912 with status
        // 1, whose length field is 920, or 03 98. Tokens may be split between packets. An empty
        // payload still sends one packet, a bare header marked as last.
        do {
            const std::size_t take = std::min(room, payload.size());
            const bool last = take == payload.size();
            std::string packet;
            packet += '\x04';
            packet += last ? '\x01' : '\x00';
            packet += static_cast<char>((take + 8) >> 8);
            packet += static_cast<char>((take + 8) & 0xFF);
            packet += std::string("\x00\x00", 2);
            packet += static_cast<char>(packet_id++);
            packet += '\0';
            packet += payload.substr(0, take);
            if (!send_all(fd, packet)) return false;
            payload.remove_prefix(take);
        } while (!payload.empty());
        return true;
    }

    static std::string prelogin_answer() {
        // VERSION (6 bytes), ENCRYPTION (1: not supported), INSTOPT, THREADID, MARS, terminator.
        const std::string data = std::string("\x0F\x00\x07\xD0\x00\x00", 6) + '\x02' +
                                 std::string(1, '\0') + std::string(1, '\0');
        const std::size_t start = 5 * 5 + 1;  // five options of five bytes, the terminator
        std::string out;
        // Writes one entry of the option table. Offsets count from the start of the payload, so
        // the table's 26 bytes are added: ENCRYPTION, at 6 in `data`, is announced at 32 with
        // length 1. These numbers are big-endian.
        auto option = [&](char token, std::size_t offset, std::size_t length) {
            out += token;
            out += static_cast<char>((start + offset) >> 8);
            out += static_cast<char>((start + offset) & 0xFF);
            out += static_cast<char>(length >> 8);
            out += static_cast<char>(length & 0xFF);
        };
        option('\x00', 0, 6);
        option('\x01', 6, 1);
        option('\x02', 7, 1);
        // An option without data; it shares its offset with the next one.
        option('\x03', 8, 0);
        option('\x04', 8, 1);
        out += '\xFF';
        return out + data;
    }

    static std::uint16_t u16(const std::string& bytes, std::size_t at) {
        // A field beyond the end reads as 0, so login_text yields an empty string for a LOGIN7
        // that is too short.
        if (at + 2 > bytes.size()) return 0;
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    }
    // A LOGIN7 string: its offset and its length in characters at `at`.
    static std::string login_text(const std::string& login, std::size_t at) {
        const std::size_t offset = u16(login, at);
        // Characters are turned into bytes: offset 94 and length 4 take the bytes 94 to 101. A
        // range reaching past the message gives an empty string.
        const std::size_t length = u16(login, at + 2) * 2u;
        if (offset + length > login.size()) return {};
        return login.substr(offset, length);
    }

    void serve(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t packet_size = 4096;
        // Ends when the client closes, a packet is malformed or the server stops. Returning from
        // any branch has the same effect, as the caller then closes the socket.
        while (auto message = read_message(fd)) {
            const auto& [type, payload] = *message;
            if (type == 0x12) {  // PRELOGIN
                if (!send_message(fd, prelogin_answer(), packet_size)) return;
            } else if (type == 0x10) {  // LOGIN7
                std::string password = login_text(payload, 44);
                for (char& c : password) {
                    // The client swaps the halves of each byte and then applies the mask, so the
                    // mask comes off first: 'a' is 0x61, sent as B3; B3 ^ A5 is 16, and swapping
                    // gives 61.
                    auto b = static_cast<unsigned char>(c) ^ 0xA5;
                    c = static_cast<char>((b << 4 | b >> 4) & 0xFF);
                }
                const std::string user = utf8(login_text(payload, 40));
                const std::string database = utf8(login_text(payload, 68));
                {
                    std::scoped_lock lock(mutex_);
                    // Recorded before the password is checked, so a refused login shows up as
                    // well.
                    user_ = user;
                    database_ = database;
                }
                const std::size_t asked = payload.size() >= 12
                                              ? static_cast<unsigned char>(payload[8]) |
                                                    static_cast<unsigned char>(payload[9]) << 8 |
                                                    static_cast<unsigned char>(payload[10]) << 16
                                              : 4096;
                // A size outside the range, such as 0, leaves the current one. An accepted size
                // already applies to the answer to this login.
                if (asked >= 512 && asked <= 32767) packet_size = asked;
                Answer answer;
                // Compared after conversion to UTF-8, the encoding of password_. The user name is
                // not checked.
                if (utf8(password) != password_) {
                    answer.message(18456, 14, "Login failed for user '" + user + "'.");
                    answer.done(Answer::k_error);
                    send_message(fd, answer.bytes, packet_size);
                    return;
                }
                // ENVCHANGE: the database, then the packet size.
                auto envchange = [&](char kind, std::string_view now, std::string_view before) {
                    const std::string body = kind + b_varchar(now) + b_varchar(before);
                    answer.bytes += '\xE3';
                    answer.bytes += le<std::uint16_t>(static_cast<std::uint16_t>(body.size()));
                    answer.bytes += body;
                };
                envchange('\x01', database.empty() ? "master" : database, "master");
                // Tells the client the size in force, which is the old one if its request was not
                // taken.
                envchange('\x04', std::to_string(packet_size), std::to_string(packet_size));
                answer.message(5701, 0, "Changed database context to 'master'.", true);
                const std::string ack = std::string("\x01\x74\x00\x00\x04", 5) +
                                        b_varchar("Fake SQL Server") +
                                        std::string("\x10\x00\x00\x00", 4);
                answer.bytes += '\xAD';
                answer.bytes += le<std::uint16_t>(static_cast<std::uint16_t>(ack.size()));
                answer.bytes += ack;
                answer.done(0);
                if (!send_message(fd, answer.bytes, packet_size)) return;
            } else if (type == 0x01) {  // SQL batch: ALL_HEADERS, then the text
                std::size_t skip = 0;
                if (payload.size() >= 4) {
                    // The header block starts with its own total length, which includes the length
                    // field: a block of 22 bytes starts with 22 and the text follows at 22. A
                    // length beyond the payload is taken to mean that there are no headers.
                    skip = static_cast<unsigned char>(payload[0]) |
                           static_cast<unsigned char>(payload[1]) << 8;
                    if (skip > payload.size()) skip = 0;
                }
                const std::string sql = utf8(std::string_view(payload).substr(skip));
                {
                    std::scoped_lock lock(mutex_);
                    batches_.push_back(sql);
                }
                Answer answer;
                // Runs on the connection's thread without mutex_, so a script may call batches()
                // or last_user(). Scripts of several connections can run at once and must guard
                // what they share.
                script_(sql, answer);
                // A script that writes nothing stands for a statement without a result, and the
                // client still needs a DONE to finish reading.
                if (answer.bytes.empty()) answer.done(0);
                // Slept in steps of 10 ms so that stopping the server cuts a long delay short. No
                // message is read meanwhile: an attention sent during the delay is answered after
                // the batch's own answer.
                for (int waited = 0; waited < answer.delay_ms && !stop_; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!send_message(fd, answer.bytes, packet_size)) return;
                // The packets themselves are complete and the last is marked as such; what is cut
                // off is the token stream inside them.
                if (answer.close_after) return;
            } else if (type == 0x06) {  // attention: acknowledged
                // Counted before the acknowledgement goes out, so a client that has received it
                // finds the attention in attentions().
                ++attentions_;
                Answer answer;
                answer.done(Answer::k_attention);
                if (!send_message(fd, answer.bytes, packet_size)) return;
            } else {
                return;
            }
        }
    }

    const std::string password_;
    const Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread accept_thread_;
    // Guards threads_, user_, database_ and batches_. It is mutable so that the const getters can
    // lock it.
    mutable std::mutex mutex_;
    // Threads of finished connections stay here until the destructor joins them.
    std::vector<std::thread> threads_;
    std::string user_;
    std::string database_;
    std::vector<std::string> batches_;
    std::atomic<int> attentions_ = 0;
};

}  // namespace vexa::test::tds
