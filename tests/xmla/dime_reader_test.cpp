// Reading DIME records: byte strings (in memory, and from a loopback peer) to records or errors,
// the terminating record at an early end, the debug lines, and what a broken or hostile peer
// can and cannot make the reader do. The byte strings are written out by hand from the layout.
#include "xmla/dime_reader.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dime_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "tools/network.hpp"

namespace vexa::xmla::dime {
namespace {

using test::from_hex;
using namespace std::chrono_literals;

// The header of a version-1 record: first byte, options, id, type and data lengths.
Bytes header(unsigned first, unsigned options_len, unsigned id_len, unsigned type_len,
             std::uint32_t data_len, unsigned second = 0x10) {
    // The caller packs the first byte: the version sits in the upper five bits, then MB weighs 4,
    // ME 2 and CF 1. So 0x0E is version 1 with MB and ME, and 0x16 is version 2 with the same
    // flags. The lengths are not checked against what gets appended, which lets the tests build
    // cut and oversized records.
    Bytes out;
    out += static_cast<char>(first);
    out += static_cast<char>(second);
    for (const unsigned v : {options_len, id_len, type_len}) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    // High byte first, over shifts 24, 16, 8 and 0; the cast keeps the low byte, so 6 becomes 00
    // 00 00 06. The counter has to be signed: the loop ends when it reaches -8, which an unsigned
    // one would turn into a huge shift.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(data_len >> shift);
    return out;
}

const Bytes k_options0 = from_hex("00 00 00 00");
const Bytes k_options1 = from_hex("01 00 00 00");

// The worked example: the only record of a message, type text/xml, data <abc/>.
const Bytes k_example = header(0x0E, 4, 0, 8, 6) + k_options0 + "text/xml" + "<abc/>" + Bytes(2, 0);

// What a load gives: a record, or an error's type name and text.
struct Outcome {
    std::variant<Record, std::pair<std::string, std::string>> value;
};

// The reader's answer when the stream ends before the type is complete: type and data are present
// but empty, the id is absent, and ME is set, so load_all stops on it. A real record with zero
// lengths differs, since its fields come back absent. The total counts just the fields read whole:
// after five header bytes it is 4, as the half-read id length is left out.
Record terminating(std::uint64_t total) {
    return Record(Bytes(), Bytes(), std::nullopt, 0, 0, 1, 0, DEFAULT_VERSION, total);
}

std::pair<std::string, std::string> error(std::string type, std::string text) {
    return {std::move(type), std::move(text)};
}

// Turns a throwing load into a value the table can compare. An exception that is not a util::Error
// escapes and fails the test.
Outcome load_one(BufferedReader& reader) {
    try {
        return {Record::load(reader)};
    } catch (const util::Error& e) {
        return {error(e.type_name(), e.what())};
    }
}

// The rows keep two counts apart: total_len is the record's size with its padding, consumed is
// what the reader handed out. They differ when the stream ends early: five data bytes without
// padding give a total of 12 + 4 + 8 = 24 but 21 consumed. Missing padding is forgiven, a missing
// data byte is an error, and an end before the type is complete gives the terminating record.
TEST(DimeRead, BytesToRecordsOrErrors) {
    const struct {
        const char* what;
        Bytes input;
        Outcome expected;
        std::size_t consumed;
    } cases[] = {
        {"an empty stream", Bytes(), {terminating(0)}, 0},
        {"the end after the first byte", from_hex("0E"), {terminating(1)}, 1},
        {"the end inside the id length", from_hex("0E 10 00 04 00"), {terminating(4)}, 5},
        {"the end inside the type field",
         header(0x0E, 4, 0, 8, 6) + k_options0 + "tex",
         {terminating(16)},
         19},
        {"the end inside the type's padding: the type is complete",
         header(0x0E, 4, 0, 5, 0) + k_options0 + "text/",
         {Record(Bytes("text/"), std::nullopt, std::nullopt, 0, 1, 1, 0, 1, 24)},
         21},
        {"all lengths 0",
         header(0x0E, 0, 0, 0, 0),
         {Record(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 1, 0, 1, 12)},
         12},
        {"version 2, whatever follows",
         from_hex("16") + k_example,
         {error("UnsupportedVersion", "Unsupported DIME version 2")},
         1},
        {"version 0",
         from_hex("06"),
         {error("UnsupportedVersion", "Unsupported DIME version 0")},
         1},
        {"options 1 and data of 5 bytes",
         header(0x0C, 4, 0, 0, 5) + k_options1 + "abcde" + Bytes(3, 0),
         {Record(std::nullopt, Bytes("abcde"), std::nullopt, 1, 1, 0, 0, 1, 24)},
         24},
        {"an id of 5 bytes takes 8, a type of 8 takes 8",
         header(0x0A, 4, 5, 8, 0) + k_options0 + Bytes("ab\0de", 5) + Bytes(3, 'p') + "text/xml",
         {Record(Bytes("text/xml"), std::nullopt, Bytes("ab\0de", 5), 0, 0, 1, 0, 1, 32)},
         32},
        {"the worked example",
         k_example,
         {Record(Bytes("text/xml"), Bytes("<abc/>"), std::nullopt, 0, 1, 1, 0, 1, 32)},
         32},
        {"the second header byte is ignored",
         header(0x0E, 4, 0, 8, 6, 0xFF) + k_example.substr(12),
         {Record(Bytes("text/xml"), Bytes("<abc/>"), std::nullopt, 0, 1, 1, 0, 1, 32)},
         32},
        {"only the first option byte counts; 8 option bytes",
         header(0x08, 8, 0, 0, 0) + from_hex("07 01 02 03 04 05 06 07"),
         {Record(std::nullopt, std::nullopt, std::nullopt, 7, 0, 0, 0, 1, 20)},
         20},
        {"the end 2 bytes into 10 bytes of data",
         header(0x0E, 4, 0, 0, 10) + k_options0 + "ab",
         {error("IncompleteReadError", "2 bytes read on a total of 10 expected bytes")},
         18},
        {"the end before the last data byte's padding",
         header(0x0E, 4, 0, 0, 5) + k_options0 + "abcde",
         {Record(std::nullopt, Bytes("abcde"), std::nullopt, 0, 1, 1, 0, 1, 24)},
         21},
        {"the end inside the padding",
         header(0x0E, 4, 0, 0, 5) + k_options0 + "abcde" + Bytes(1, 0),
         {Record(std::nullopt, Bytes("abcde"), std::nullopt, 0, 1, 1, 0, 1, 24)},
         22},
        {"more data than a record may hold, before anything of it",
         header(0x0E, 4, 0, 0, k_max_data_length + 1) + k_options0 + "abcd",
         {error("RecordTooLarge",
                "DIME record declares 16777217 bytes of data, more than the 16777216 a record may "
                "hold")},
         12},
    };
    // Three ways of cutting the same input: single bytes, pieces of 3 that fall out of step with
    // the 4-byte padding, and no cutting. The outcome and the count must not depend on how the
    // bytes arrive.
    for (const std::size_t packet : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
        for (const auto& c : cases) {
            MemoryStream stream(c.input, packet);
            BufferedReader reader(stream, 16);
            const Outcome got = load_one(reader);
            if (const auto* record = std::get_if<Record>(&c.expected.value)) {
                ASSERT_TRUE(std::holds_alternative<Record>(got.value)) << c.what;
                EXPECT_EQ(std::get<Record>(got.value), *record)
                    << c.what << ": " << py_repr(std::get<Record>(got.value));
            } else {
                // A non-fatal check lets the remaining rows run, and the condition after it keeps
                // std::get from throwing when a record came back instead of an error.
                EXPECT_EQ(got.value.index(), 1u) << c.what;
                if (got.value.index() == 1) {
                    EXPECT_EQ(std::get<1>(got.value), std::get<1>(c.expected.value)) << c.what;
                }
            }
            // This counts bytes taken out of the reader, not bytes pulled from the stream. For
            // version 2 it must be 1, although more may already be buffered.
            EXPECT_EQ(reader.consumed(), c.consumed) << c.what << ", packets of " << packet;
        }
    }
}

TEST(DimeRead, DataUpToTheBound) {
    // The bound itself is allowed; the table above refuses one byte more. The length is a multiple
    // of 4, so the input can end right after the data without padding.
    const Bytes data(k_max_data_length, 'd');
    MemoryStream stream(header(0x0E, 4, 0, 0, k_max_data_length) + k_options0 + data);
    BufferedReader reader(stream);
    const Record record = Record::load(reader);
    EXPECT_EQ(record.data, data);
    EXPECT_EQ(record.total_len, 16 + k_max_data_length);
    // The data grew to its length and not beyond.
    EXPECT_EQ(record.data->capacity(), k_max_data_length);
}

TEST(DimeRead, WholeMessages) {
    // Three records, ME on the third only, then bytes of a next message.
    const Bytes first =
        header(0x0C, 4, 0, 1, 2) + k_options0 + "a" + Bytes(3, 0) + "12" + Bytes(2, 0);
    const Bytes second = header(0x08, 4, 0, 1, 0) + k_options0 + "b" + Bytes(3, 0);
    const Bytes third = header(0x0A, 4, 0, 1, 4) + k_options0 + "c" + Bytes(3, 0) + "3456";
    const Bytes trailing = header(0x0E, 4, 0, 0, 0) + k_options0;
    MemoryStream stream(first + second + third + trailing);
    BufferedReader reader(stream);
    const std::vector<Record> records = Record::load_all(reader);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], Record(Bytes("a"), Bytes("12"), std::nullopt, 0, 1, 0, 0, 1, 24));
    EXPECT_EQ(records[1], Record(Bytes("b"), std::nullopt, std::nullopt, 0, 0, 0, 0, 1, 20));
    EXPECT_EQ(records[2], Record(Bytes("c"), Bytes("3456"), std::nullopt, 0, 0, 1, 0, 1, 24));
    // load_all stops right behind the record with ME, after 24 + 20 + 24 = 68 bytes. The next load
    // then starts at the trailing record and finds its 16 bytes.
    EXPECT_EQ(reader.consumed(), first.size() + second.size() + third.size());
    EXPECT_EQ(Record::load(reader).total_len, 16u);

    // A chunk, then a record of type-name format 0 (unchanged) with ME: two records, unjoined.
    const Bytes chunked = header(0x0D, 4, 0, 8, 3) + k_options0 + "text/xml" + "abc" + Bytes(1, 0) +
                          header(0x0A, 4, 0, 0, 2, 0x00) + k_options0 + "de" + Bytes(2, 0);
    MemoryStream chunk_stream(chunked);
    BufferedReader chunk_reader(chunk_stream);
    const Message message = Message::load(chunk_reader);
    ASSERT_EQ(message.records().size(), 2u);
    EXPECT_EQ(message[0], Record(Bytes("text/xml"), Bytes("abc"), std::nullopt, 0, 1, 0, 1, 1, 28));
    // The second record has a type length of 0, so its type is absent rather than copied from the
    // chunk before it.
    EXPECT_EQ(message[1], Record(std::nullopt, Bytes("de"), std::nullopt, 0, 0, 1, 0, 1, 20));

    // A stream that ends between records ends the message with the terminating record.
    MemoryStream cut(first + second);
    BufferedReader cut_reader(cut);
    const std::vector<Record> cut_records = Record::load_all(cut_reader);
    ASSERT_EQ(cut_records.size(), 3u);
    // Not one byte of a third record was there, so its total is 0. The caller gets an ordinary
    // vector with ME on its last element, not an exception.
    EXPECT_EQ(cut_records[2], terminating(0));

    // An unsupported version loses the records read before it.
    MemoryStream bad(first + from_hex("16"));
    BufferedReader bad_reader(bad);
    EXPECT_THROW((void)Record::load_all(bad_reader), Record::UnsupportedVersion);
    // The failed load used up the first stream, so a second one is needed to look into the
    // exception.
    MemoryStream bad_again(first + from_hex("16"));
    BufferedReader bad_again_reader(bad_again);
    try {
        (void)Message::load(bad_again_reader);
        ADD_FAILURE() << "loaded";
    } catch (const Record::UnsupportedVersion& e) {
        EXPECT_EQ(e.version(), 2);
        EXPECT_EQ(e.args_text(), "(2,)");
    }
}

TEST(DimeRead, ReadsOfTheBufferedReader) {
    // Ten bytes in packets of 3: abc, def, ghi, j. The steps below depend on their order, as they
    // walk this one stream to its end.
    MemoryStream stream("abcdefghij", 3);
    BufferedReader reader(stream, 16);
    char out[8];
    // At most n: what one read of the stream gave, no more.
    EXPECT_EQ(reader.read_at_most(out, 8), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(reader.skip(4), 4u);
    Bytes rest;
    // Three bytes remain, h to j, and five are asked for. The reader takes what there is before it
    // throws, so the count below is 3 + 4 + 3 = 10.
    EXPECT_THROW(reader.read_exactly(rest, 5), IncompleteReadError);
    EXPECT_EQ(reader.consumed(), 10u);
    // At the end these two reads return 0 instead of throwing, so the caller has to look at the
    // count.
    EXPECT_EQ(reader.read_at_most(out, 8), 0u);
    EXPECT_EQ(reader.skip(4), 0u);

    // Fields longer than the buffer are read straight into their bytes, and not a byte further.
    for (const std::size_t length : {16, 20, 31, 33, 100}) {
        const Bytes field(length, 'f');
        // The four bytes after the field reveal an over-read. The lengths include the buffer's own
        // 16 and the neighbours of twice that size, where an error of one byte in the refilling
        // would show.
        MemoryStream long_stream(field + "next");
        BufferedReader long_reader(long_stream, 16);
        Bytes got;
        long_reader.read_exactly(got, length);
        EXPECT_EQ(got, field) << length;
        EXPECT_EQ(long_reader.consumed(), length);
        // The same string is used again and must hold just the new bytes, so read_exactly replaces
        // its contents rather than appending.
        long_reader.read_exactly(got, 4);
        EXPECT_EQ(got, "next") << length;
    }
}

// A fixture with the log at debug level.
class DimeReadLog : public test::LogCaptureTest {};

TEST_F(DimeReadLog, DebugLines) {
    MemoryStream stream(k_example);
    BufferedReader reader(stream);
    (void)Record::load(reader, true);
    // The whole list is compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "DEBUG - loading record",
                              "DEBUG - flags mb=True, me=True, cf=False, version=1",
                              "DEBUG - options_len=4, id_len=0, type_len=8 data_len=6",
                              "DEBUG - options=0",
                          }));
}

TEST_F(DimeReadLog, EndOfStreamIsNotedOnceWhateverTheDebugging) {
    MemoryStream empty("");
    BufferedReader reader(empty);
    const std::vector<Record> records = Record::load_all(reader);
    EXPECT_EQ(records, std::vector<Record>{terminating(0)});
    // Without option bytes the debug line says None; the end inside a field is not noted.
    MemoryStream cut(header(0x0E, 0, 0, 0, 0).substr(0, 5));
    BufferedReader cut_reader(cut);
    // Five bytes are left, ending halfway through the id length. The total is therefore 4, and the
    // log stops after the flags because the lengths are incomplete.
    EXPECT_EQ(Record::load(cut_reader, true), terminating(4));
    MemoryStream bare(header(0x0E, 0, 0, 0, 0));
    BufferedReader bare_reader(bare);
    (void)Record::load(bare_reader, true);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "DEBUG - EOF reached",
                              "DEBUG - loading record",
                              "DEBUG - flags mb=True, me=True, cf=False, version=1",
                              "DEBUG - loading record",
                              "DEBUG - flags mb=True, me=True, cf=False, version=1",
                              "DEBUG - options_len=0, id_len=0, type_len=0 data_len=0",
                              "DEBUG - options=None",
                          }));
}

// A loopback peer: accepts one connection and runs `script` on it (a SocketStream of its own),
// then keeps the connection open until the peer goes.
class Peer {
  public:
    // The script runs on a thread started here. What it captures by reference has to be declared
    // before the Peer, so that it is still alive when the destructor joins the thread.
    explicit Peer(std::function<void(SocketStream&)> script)
        : thread_([this, script = std::move(script)] {
              // If a test fails before connecting, the wait gives up after 10 seconds with an
              // empty descriptor. The thread then ends, and the join in the destructor can return.
              util::FileDescriptor connection = listener_.accept(10s);
              if (!connection) return;
              // Turns off the merging of small writes, so that single bytes go out as they are
              // written instead of being held back.
              const int on = 1;
              ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
              SocketStream stream(std::move(connection), 10s);
              // An exception that left the thread's function would end the whole process through
              // std::terminate, so it is kept as text for the test to read.
              try {
                  script(stream);
              } catch (const std::exception& e) {
                  failure_ = e.what();
              }
              while (!done_) std::this_thread::sleep_for(5ms);
          }) {}
    ~Peer() {
        // Has to come before the join: the thread holds the connection open until it sees this
        // flag, and the join would wait without end.
        done_ = true;
        thread_.join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    //! A client's stream to the peer.
    [[nodiscard]] SocketStream connect(std::chrono::milliseconds timeout) const {
        tools::TcpOpening opening = tools::open_tcp("127.0.0.1", listener_.port(), 5s);
        if (!opening.socket) throw std::runtime_error(opening.outcome.reason);
        return SocketStream(std::move(opening.socket), timeout);
    }
    //! What the script threw; read once the client has what it waited for.
    [[nodiscard]] const std::string& failure() const { return failure_; }

  private:
    // Declared before the thread, so it is already listening when the thread accepts and when a
    // test asks for the port.
    const test::LoopbackListener listener_;
    std::atomic<bool> done_ = false;
    std::string failure_;
    std::thread thread_;  // last: it uses the members above
};

TEST(DimeSocket, HugeDataLengthIsRefusedRightAfterTheHeader) {
    // The peer declares 4 GiB of data and then waits with the connection open.
    Peer peer([](SocketStream& s) { s.write_all(header(0x0E, 4, 0, 0, 0xFFFFFFFF) + k_options0); });
    // The stream would wait up to 20 seconds for more bytes, twice the limit checked below, so a
    // reader that waited for the data until its timeout could not pass.
    SocketStream stream = peer.connect(20s);
    BufferedReader reader(stream);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)Record::load(reader);
        ADD_FAILURE() << "loaded";
    } catch (const RecordTooLarge& e) {
        EXPECT_STREQ(e.what(),
                     "DIME record declares 4294967295 bytes of data, more than the 16777216 a "
                     "record may hold");
    }
    // Refused without waiting for anything more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The 12 header bytes are enough to know the length, so the option bytes are not taken.
    EXPECT_EQ(reader.consumed(), 12u);
}

TEST(DimeSocket, PeerThatStopsMidRecordTimesOut) {
    // 20 of the 32 bytes: the header, the options and half of the type. The connection stays open,
    // so the reader meets silence rather than the end of the stream, and the result must be an
    // error and not the terminating record.
    Peer peer([](SocketStream& s) { s.write_all(k_example.substr(0, 20)); });
    SocketStream stream = peer.connect(1s);
    BufferedReader reader(stream);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)Record::load(reader);
        ADD_FAILURE() << "loaded";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting 1000 ms for the peer to send");
    }
    // The lower limit shows that the reader really waited, with 100 ms of slack for timing
    // differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(reader.consumed(), 20u);
}

TEST(DimeSocket, PaddingInALaterPacket) {
    // One byte per packet: the padding after each field comes apart from the field.
    const Bytes first = header(0x0C, 4, 1, 1, 5) + k_options1 + "i" + Bytes(3, 0) + "t" +
                        Bytes(3, 0) + "abcde" + Bytes(3, 0);
    const Bytes second = header(0x0A, 4, 0, 0, 2) + k_options0 + "fg" + Bytes(2, 0);
    Peer peer([&](SocketStream& s) {
        for (const char c : first + second) {
            s.write_all(std::string_view(&c, 1));
            std::this_thread::sleep_for(1ms);
        }
    });
    SocketStream stream = peer.connect(10s);
    BufferedReader reader(stream);
    const std::vector<Record> records = Record::load_all(reader);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], Record(Bytes("t"), Bytes("abcde"), Bytes("i"), 1, 1, 0, 0, 1, 32));
    EXPECT_EQ(records[1], Record(std::nullopt, Bytes("fg"), std::nullopt, 0, 0, 1, 0, 1, 20));
    EXPECT_EQ(peer.failure(), "");
}

TEST(DimeSocket, RandomRecordsWrittenAndReadBack) {
    std::mt19937 random(47);
    // Lengths run from 0 to the given limit, both included, so empty fields turn up too. The bytes
    // may be zero, which shows that a field is ended by its length and not by a terminator.
    auto bytes = [&](std::size_t most) {
        Bytes out(std::uniform_int_distribution<std::size_t>(0, most)(random), '\0');
        for (char& c : out) c = static_cast<char>(random());
        return out;
    };
    std::vector<Record> records;
    for (int i = 0; i < 10'000; ++i) {
        // Now and then a field longer than the reader's buffer.
        const std::size_t most_data = i % 500 == 0 ? 200'000 : 700;
        // Ids come in three kinds: absent for multiples of 5, empty for the other multiples of 3,
        // and otherwise random with up to 9 bytes.
        Bytes id = bytes(i % 3 == 0 ? 0 : 9);
        records.emplace_back(bytes(12), bytes(most_data),
                             i % 5 == 0 ? std::optional<Bytes>() : std::optional<Bytes>(id),
                             static_cast<int>(random() % 256), 0, 0,
                             static_cast<int>(random() % 2));
    }
    Message message(records);
    Bytes wire;
    // The records were built with MB and ME at 0. Saving sets them on the first and last record,
    // and that ME is what lets load_all stop.
    message.save(wire);
    Peer peer([&](SocketStream& s) { s.write_all(wire); });
    SocketStream stream = peer.connect(10s);
    BufferedReader reader(stream);
    const std::vector<Record> read = Record::load_all(reader);
    ASSERT_EQ(read.size(), records.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        // A copy from the message and not from the original vector, since the message's records
        // hold the flags set by save.
        Record expected = message[static_cast<std::ptrdiff_t>(i)];
        // What is empty on the wire comes back absent.
        for (std::optional<Bytes>* field : {&expected.id, &expected.data}) {
            if (*field && (*field)->empty()) field->reset();
        }
        if (expected.type_bytes()->empty()) expected.type.reset();
        // The records were built without a total, so the size with padding is filled in before
        // comparing.
        expected.total_len = message[static_cast<std::ptrdiff_t>(i)].wire_size();
        total += expected.total_len;
        ASSERT_EQ(read[i], expected) << i;
    }
    EXPECT_EQ(total, wire.size());
    EXPECT_EQ(reader.consumed(), wire.size());
    EXPECT_EQ(peer.failure(), "");
}

}  // namespace
}  // namespace vexa::xmla::dime
