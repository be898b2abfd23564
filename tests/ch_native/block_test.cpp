// ClickHouse's native format without a server: the type texts the client reads and refuses, the
// values of each type decoded from blocks written byte by byte, and a reader that stops with a
// clear error at every length a broken or hostile peer can send (cut short, beyond its cap, out of
// order) without reserving what the length claims.
#include "ch_native/block.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ch_native/types.hpp"
#include "ch_native/wire.hpp"
#include "data/batch_builder.hpp"
#include "data/error.hpp"
#include "data/rows.hpp"
#include "support/clickhouse_blocks.hpp"
#include "support/connection_env.hpp"
#include "util/json_writer.hpp"

namespace vexa::ch_native {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

//! Bytes handed out a few at a time, as a socket may.
class MemorySource final : public Source {
  public:
    // Copies the bytes, so the caller's buffer may go away. The default chunk of 7 is smaller than
    // an 8-byte value, so such a value needs at least two reads.
    explicit MemorySource(std::span<const std::byte> bytes, std::size_t chunk = 7)
        : bytes_(bytes.begin(), bytes.end()), chunk_(chunk) {}
    // Gives at most chunk_ bytes per call and 0 once everything is handed out, which stands for a
    // closed connection. Ten bytes with a chunk of 7 come as 7, 3 and then 0.
    std::size_t read_some(std::byte* out, std::size_t size) override {
        // pos_ never passes the size, because n is capped by what is left; the unsigned
        // subtraction therefore cannot wrap.
        const std::size_t n = std::min({size, chunk_, bytes_.size() - pos_});
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::vector<std::byte> bytes_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

//! A block of one row per value given, written as the server writes it.
struct BlockWriter {
    WireWriter out;
    // Writes the block info as numbered fields, 1 and 2 with their values and 0 as the end, and
    // then the two counts. The counts are only claims: nothing compares them with the columns and
    // values added later, which is what lets the tests of broken blocks lie about them.
    BlockWriter(std::uint64_t columns, std::uint64_t rows) {
        out.varint(1);
        out.u8(0);
        out.varint(2);
        out.store<std::int32_t>(-1);
        out.varint(0);
        out.varint(columns);
        out.varint(rows);
    }
    // The column's data has to follow before the next call of column(), since the format has no
    // marker between columns.
    BlockWriter& column(std::string_view name, std::string_view type) {
        out.string(name);
        out.string(type);
        return *this;
    }
    // T sets how many bytes each value takes, so callers spell it out: a bare {1, 2} would be
    // stored as two ints, whatever the column's type is.
    template <class T>
    BlockWriter& values(std::initializer_list<T> items) {
        for (const T& item : items) out.store<T>(item);
        return *this;
    }
    // Each text gets its length in front as a varint, so "one" takes four bytes.
    BlockWriter& strings(std::initializer_list<std::string_view> items) {
        for (std::string_view item : items) out.string(item);
        return *this;
    }
    // Adds bytes without a length, for null masks and FixedString data. Bytes that include zeros
    // must come as a std::string with an explicit size, because a plain literal ends at its first
    // zero.
    BlockWriter& raw(std::string_view bytes) {
        for (char c : bytes) out.u8(static_cast<std::uint8_t>(c));
        return *this;
    }
};

Block read(const WireWriter& written, std::size_t chunk = 7) {
    MemorySource source(written.bytes(), chunk);
    WireReader reader(source);
    return read_block(reader);
}

//! Column `index` of `block`, decoded in two ranges (as batches split blocks), as JSON values
//! and the frame type name the values decide.
std::pair<std::vector<Json>, std::string> decode(const Block& block, std::size_t index,
                                                 const std::string& server_zone = "UTC") {
    // Both ranges share one context, as the batches of one result would.
    DecodeContext context(server_zone);
    data::BatchBuilder builder({"c"});
    // Three rows split into row 0 and rows 1 to 2, so the second range starts in the middle of the
    // column, where an array has to find its start from the offset of the row before. With one row
    // the first range is empty.
    const std::size_t half = block.rows / 2;
    append_values(block, index, 0, half, builder.column(0), context);
    append_values(block, index, half, block.rows - half, builder.column(0), context);
    const data::Batch batch = builder.finish();
    const data::RowPlan plan(batch, data::Flavour::frames);
    std::vector<Json> values;
    for (std::size_t row = 0; row < batch.num_rows(); ++row) {
        values.push_back(test::json_of(plan.value(0, row)));
    }
    // The type is asked of the finished batch, because it depends on the values: a column with
    // nothing but nulls is NoneType.
    return {values, std::string(data::type_name(data::Flavour::frames, batch.column(0).type()))};
}

TEST(ClickHouseTypes, TextsThatAreReadAndTheirParts) {
    struct Case {
        std::string text;
        TypeKind kind;
        std::size_t width;
    };
    // The width is the size in bytes of one value, and 0 where a value has no fixed size of its
    // own, as for String and for the types that wrap others, even Nullable(Nothing). A decimal's
    // storage follows from its precision: 9 digits fit 4 bytes, 18 fit 8, 38 fit 16 and 76 fit 32.
    const std::vector<Case> cases = {
        {"Int8", TypeKind::int8, 1},
        {"UInt64", TypeKind::uint64, 8},
        {"Float32", TypeKind::float32, 4},
        {"String", TypeKind::string, 0},
        {"FixedString(16)", TypeKind::fixed_string, 16},
        {"Date", TypeKind::date, 2},
        {"DateTime", TypeKind::datetime, 4},
        {"DateTime('Europe/Moscow')", TypeKind::datetime, 4},
        {"Decimal(9, 2)", TypeKind::decimal32, 4},
        {"Decimal(18,4)", TypeKind::decimal64, 8},
        {"Decimal(38, 10)", TypeKind::decimal128, 16},
        {"Decimal128(3)", TypeKind::decimal128, 16},
        {"UUID", TypeKind::uuid, 16},
        {"Nothing", TypeKind::nothing, 1},
        {"Nullable(Nothing)", TypeKind::nullable, 0},
        {"Array(Array(Nullable(String)))", TypeKind::array, 0},
        {"Enum8('a' = 1, 'b' = -2)", TypeKind::enum8, 1},
        {"Enum16('x' = 1000)", TypeKind::enum16, 2},
        {"Bool", TypeKind::boolean, 1},
        {"IPv4", TypeKind::ipv4, 4},
        {"IPv6", TypeKind::ipv6, 16},
        {"UInt128", TypeKind::uint128, 16},
        {"Int256", TypeKind::int256, 32},
        {"Decimal(76, 10)", TypeKind::decimal256, 32},
        {"Decimal256(3)", TypeKind::decimal256, 32},
        {"Date32", TypeKind::date32, 4},
        {"DateTime64(9, 'Asia/Tokyo')", TypeKind::datetime64, 8},
        {"IntervalQuarter", TypeKind::interval, 8},
        {"Tuple(`a b` UInt8, c Nullable(String))", TypeKind::tuple, 0},
        {"Map(String, Array(Tuple(UInt8, IPv6)))", TypeKind::map, 0},
        {"Nested(a UInt8, b String)", TypeKind::nested, 0},
        {"LowCardinality(Nullable(String))", TypeKind::low_cardinality, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ColumnType type = parse_type(c.text);
        EXPECT_EQ(type.kind, c.kind);
        EXPECT_EQ(type.width(), c.width);
        // The text is kept as given, spacing included: "Decimal(18,4)" does not gain a space.
        EXPECT_EQ(type.text, c.text);
    }
    EXPECT_EQ(parse_type("Decimal(18,4)").scale, 4);
    EXPECT_EQ(parse_type("DateTime('Europe/Moscow')").time_zone, "Europe/Moscow");
    EXPECT_EQ(parse_type("Array(Array(Nullable(String)))").nested->nested->nested->kind,
              TypeKind::string);
    // Enum names as ClickHouse escapes them: backslashes and doubled quotes.
    const ColumnType names = parse_type(R"(Enum8('it\'s' = 1, 'a''b' = 2, 'c\\d' = 3, '' = 4))");
    // Stops the test here if a name is missing, since the next lines dereference what name_of
    // returns.
    ASSERT_EQ(names.names.size(), 4U);
    EXPECT_EQ(*names.name_of(1), "it's");
    EXPECT_EQ(*names.name_of(2), "a'b");
    EXPECT_EQ(*names.name_of(3), "c\\d");
    EXPECT_EQ(*names.name_of(4), "");
    // A code without a name gives a null pointer, which differs from code 4, whose name is the
    // empty text.
    EXPECT_EQ(names.name_of(5), nullptr);
    // Tuples with and without names, the names as ClickHouse quotes them.
    const ColumnType tuple = parse_type("Tuple(`a b` UInt8, c Nullable(String), `x``y` Date)");
    EXPECT_EQ(tuple.child_names, (std::vector<std::string>{"a b", "c", "x`y"}));
    EXPECT_EQ(tuple.children[1].kind, TypeKind::nullable);
    // Elements without names still get an entry each, so child_names keeps in step with children.
    EXPECT_EQ(parse_type("Tuple(UInt8, Nullable(String))").child_names,
              (std::vector<std::string>{"", ""}));
    const ColumnType time = parse_type("DateTime64(3, 'Europe/Moscow')");
    EXPECT_EQ(time.scale, 3);
    EXPECT_EQ(time.time_zone, "Europe/Moscow");
    // An empty zone means that the type names none; the values are then shown in the server's zone
    // when they are decoded.
    EXPECT_EQ(parse_type("DateTime64(6)").time_zone, "");
    EXPECT_EQ(parse_type("IntervalSecond").interval_unit, "Second");
    EXPECT_EQ(parse_type("Decimal(76, 20)").scale, 20);
}

TEST(ClickHouseTypes, OtherTypesAreRefusedByName) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The message quotes the whole text and adds the part at fault in parentheses when that part
    // is not the whole text itself. So Enum8('a' = 300) alone has no addition, but inside an Array
    // it is named. In that Array case the enum name 'a)' also holds a closing parenthesis, which
    // must not end the type early; the code 300 is refused because it does not fit 8 bits.
    const std::vector<Case> cases = {
        {"AggregateFunction(uniq, UInt64)",
         "ClickHouse type AggregateFunction(uniq, UInt64) is not supported (AggregateFunction)"},
        {"Array(Variant(UInt8, String))",
         "ClickHouse type Array(Variant(UInt8, String)) is not supported (Variant)"},
        {"Tuple(a Dynamic)", "ClickHouse type Tuple(a Dynamic) is not supported (Dynamic)"},
        {"LowCardinality(Array(UInt8))",
         "ClickHouse type LowCardinality(Array(UInt8)) is not supported"},
        {"Nullable(Tuple(UInt8))", "ClickHouse type Nullable(Tuple(UInt8)) is not supported"},
        {"DateTime64(10)", "ClickHouse type DateTime64(10) is not supported"},
        {"IntervalFortnight", "ClickHouse type IntervalFortnight is not supported"},
        {"Decimal(77, 2)", "ClickHouse type Decimal(77, 2) is not supported"},
        {"Nested(UInt8)", "ClickHouse type Nested(UInt8) is not supported"},
        {"Nullable(Array(Int8))", "ClickHouse type Nullable(Array(Int8)) is not supported"},
        {"Array(Enum8('a)' = 300))",
         "ClickHouse type Array(Enum8('a)' = 300)) is not supported (Enum8('a)' = 300))"},
        {"Enum8('a' = 300)", "ClickHouse type Enum8('a' = 300) is not supported"},
        {"FixedString(0)", "ClickHouse type FixedString(0) is not supported"},
        {"Int32 garbage", "ClickHouse type Int32 garbage is not supported"},
        {"", "ClickHouse type  is not supported"},
        {"Array(Int8", "ClickHouse type Array(Int8 is not supported"},
        {"Map(String)", "ClickHouse type Map(String) is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)parse_type(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const data::DataError& error) {
            // Compares the complete message, so a changed wording or a wrong culprit fails as
            // well.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    std::string deep = "String";
    // Forty levels are past the nesting that parse_type accepts, although each level is valid by
    // itself. The limit keeps a type text from driving the parser's recursion as deep as it likes.
    for (int i = 0; i < 40; ++i) deep = "Array(" + deep + ")";
    EXPECT_THROW((void)parse_type(deep), data::DataError);
}

TEST(ClickHouseBlock, ValuesOfEachType) {
    // The 17 has to match the number of columns written below, and each column needs data for 3
    // rows: the reader goes by these counts and would otherwise take the bytes of one column for
    // another's.
    BlockWriter block(17, 3);
    block.column("i8", "Int8").values<std::int8_t>({-128, 0, 127});
    // The last value is the largest UInt64 and does not fit a signed 64-bit integer.
    block.column("u64", "UInt64").values<std::uint64_t>({0, 42, 18446744073709551615ULL});
    block.column("f32", "Float32").values<float>({0.5f, -1.25f, 3.0f});
    block.column("s", "String").strings({"Привет", "", "it's"});
    block.column("raw", "String").strings({"\xff\xfe", "ok", "\xc3"});
    // Twelve bytes are three values of four. The zeros that pad a short value are dropped, so
    // "ab\0\0" reads as "ab" and four zeros as empty text.
    block.column("fixed", "FixedString(4)").raw(std::string("ab\0\0abcd\0\0\0\0", 12));
    // Days since 1970-01-01: 19782 is the leap day of 2024, and 65535, the largest the type holds,
    // is 2149-06-06.
    block.column("d", "Date").values<std::uint16_t>({0, 19782, 65535});
    // 1704448800 is 2024-01-05 10:00:00 UTC.
    block.column("moscow", "DateTime").values<std::uint32_t>({0, 1704448800, 1301180400});
    // 4294967295 is the last second that 32 bits can hold. The column has a zone of its own, so
    // the server's zone must not move it.
    block.column("utc", "DateTime('UTC')").values<std::uint32_t>({0, 1704448800, 4294967295U});
    // The stored integer is the value times 100: -1250 stands for -12.50.
    block.column("dec", "Decimal(9, 2)").values<std::int32_t>({-1250, 1, 0});
    // Written through store() because each value takes 16 bytes. The middle one, 12345678 times
    // 10^18, is too large for a 64-bit literal and is multiplied as Int128; divided by 10^4 for
    // the scale it gives 1.2345678e21.
    block.column("wide", "Decimal(38, 4)");
    for (data::Int128 v :
         {data::Int128(-1), data::Int128(12345678) * 1000000000000000000LL, data::Int128(0)}) {
        block.out.store<data::Int128>(v);
    }
    // The mask comes first, one byte per row with 1 for null, and then a value for every row. The
    // null row has one too, here 0, which is skipped but must be present.
    block.column("n", "Nullable(Int32)")
        .raw(std::string("\0\1\0", 3))
        .values<std::int32_t>({7, 0, -7});
    // Codes are signed, so -2 has to find its name as well.
    block.column("e", "Enum8('red' = 1, 'green' = -2)").values<std::int8_t>({1, -2, 1});
    // A UUID is two 64-bit halves, the high one first. 0x61f0c4045cb311e7 gives the first 16 hex
    // digits of the text, and the pair 0, 1 gives a UUID that ends in 1.
    block.column("u", "UUID")
        .values<std::uint64_t>({0x61f0c4045cb311e7ULL, 0x907ba6006ad3dba0ULL, 0, 0, 0, 1});
    // Nothing takes one byte per row.
    block.column("nothing", "Nullable(Nothing)")
        .raw(
            "\x01\x01\x01"
            "000");
    // Offsets 2, 2, 5: ["a", null], [], ["b", "c", null].
    block.column("arr", "Array(Nullable(String))")
        .values<std::uint64_t>({2, 2, 5})
        .raw(std::string("\0\1\0\0\1", 5))
        .strings({"a", "", "b", "c", ""});
    // The outer offsets say where each row ends in the list of inner arrays: row 0 has inner array
    // 0, row 1 has none and row 2 has inner array 1. The inner offsets 2, 2 give both numbers to
    // inner array 0 and leave inner array 1 empty.
    block.column("nested", "Array(Array(UInt8))")
        .values<std::uint64_t>({1, 1, 2})  // [[1, 2]], [], [[]]
        .values<std::uint64_t>({2, 2})
        .values<std::uint8_t>({1, 2});

    const Block read_back = read(block.out);
    // The loop below indexes names and columns, so wrong counts end the test here.
    ASSERT_EQ(read_back.rows, 3U);
    ASSERT_EQ(read_back.columns.size(), 17U);
    struct Expected {
        std::string name;
        std::vector<Json> values;
        std::string type;
    };
    const std::vector<Expected> expected = {
        {"i8", {-128, 0, 127}, "int"},
        {"u64", {0, 42, Json::parse("18446744073709551615")}, "int"},
        {"f32", {0.5, -1.25, 3.0}, "float"},
        {"s", {"Привет", "", "it's"}, "str"},
        // Bytes that are no UTF-8 are bytes among texts: none in a text column.
        {"raw", {nullptr, "ok", nullptr}, "str"},
        {"fixed", {"ab", "abcd", ""}, "str"},
        {"d", {"1970-01-01", "2024-02-29", "2149-06-06"}, "date"},
        // The server's zone: Moscow was at +3 in 1970 and 2024, at +4 in March 2011.
        {"moscow",
         {"1970-01-01T03:00:00", "2024-01-05T13:00:00", "2011-03-27T03:00:00"},
         "datetime"},
        {"utc", {"1970-01-01T00:00:00", "2024-01-05T10:00:00", "2106-02-07T06:28:15"}, "datetime"},
        {"dec", {-12.5, 0.01, 0.0}, "Decimal"},
        {"wide", {-0.0001, 1.2345678e21, 0.0}, "Decimal"},
        {"n", {7, nullptr, -7}, "int"},
        {"e", {"red", "green", "red"}, "str"},
        {"u",
         {"61f0c404-5cb3-11e7-907b-a6006ad3dba0", "00000000-0000-0000-0000-000000000000",
          "00000000-0000-0000-0000-000000000001"},
         "object"},
        {"nothing", {nullptr, nullptr, nullptr}, "NoneType"},
        {"arr",
         {Json::array({"a", nullptr}), Json::array(), Json::array({"b", "c", nullptr})},
         "list"},
        {"nested", {Json::parse("[[1,2]]"), Json::array(), Json::parse("[[]]")}, "list"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(read_back.names[i], expected[i].name);
        // Moscow is the server's zone for each column but matters only to a DateTime without its
        // own. 1301180400 is 2011-03-26 23:00 UTC, the moment Moscow's clocks jumped from 02:00 to
        // 03:00, so it must read 03:00 on the 27th.
        const auto [values, type] = decode(read_back, i, "Europe/Moscow");
        EXPECT_EQ(values, expected[i].values);
        EXPECT_EQ(type, expected[i].type);
    }
}

TEST(ClickHouseBlock, ExactDecimalsAndTheRawBytesOfAString) {
    BlockWriter block(2, 2);
    block.column("wide", "Decimal(38, 4)");
    // The product divided by 10^4 has 25 digits before the point, more than a double keeps. That
    // is why the test compares the text made from the unscaled integer and its scale, which also
    // shows all four decimals.
    block.out.store<data::Int128>(data::Int128(-12345678901234567LL) * 1000000000000LL);
    block.out.store<data::Int128>(1);
    // Neither row is UTF-8, so no text decides the column's type and the values stay Bytes. One
    // valid text among them, like the "ok" in the test above, would make it a text column with
    // nulls instead.
    block.column("raw", "String").strings({"\xff", "\xfe"});
    const Block read_back = read(block.out);
    DecodeContext context("UTC");
    data::BatchBuilder builder({"wide", "raw"});
    append_values(read_back, 0, 0, 2, builder.column(0), context);
    append_values(read_back, 1, 0, 2, builder.column(1), context);
    const data::Batch batch = builder.finish();
    const data::Value first = batch.column(0).value(0);
    // get_if gives null when the value is of another kind, so this check has to come before the
    // pointer is used.
    ASSERT_NE(first.get_if<data::Decimal>(), nullptr);
    EXPECT_EQ(data::decimal_text(first.get_if<data::Decimal>()->unscaled,
                                 first.get_if<data::Decimal>()->scale),
              "-1234567890123456700000000.0000");
    const data::Value bytes = batch.column(1).value(0);
    ASSERT_NE(bytes.get_if<data::Bytes>(), nullptr);
    EXPECT_EQ(bytes.get_if<data::Bytes>()->data, "\xff");
}

TEST(ClickHouseBlock, AnEnumCodeTheTypeDoesNotNameIsAnError) {
    BlockWriter block(1, 1);
    block.column("e", "Enum8('a' = 1)").values<std::int8_t>({5});
    // Reading succeeds, because the code 5 is looked up among the names only when append_values
    // decodes it.
    const Block read_back = read(block.out);
    DecodeContext context("UTC");
    data::BatchBuilder builder({"e"});
    EXPECT_THROW(append_values(read_back, 0, 0, 1, builder.column(0), context), data::DataError);
}

TEST(ClickHouseBlock, AnUnknownZoneIsAnError) {
    BlockWriter block(1, 1);
    block.column("t", "DateTime('Mars/Olympus')").values<std::uint32_t>({0});
    // The zone's name is not looked up while the block is read; the error comes with the first
    // decoding.
    const Block read_back = read(block.out);
    DecodeContext context("UTC");
    data::BatchBuilder builder({"t"});
    try {
        append_values(read_back, 0, 0, 1, builder.column(0), context);
        ADD_FAILURE() << "decoded";
    } catch (const data::DataError& error) {
        // The message has to name the zone, so that the user can tell which one is unknown.
        EXPECT_THAT(error.what(), HasSubstr("Mars/Olympus"));
    }
}

TEST(ClickHouseBlock, ABlockWithoutRowsNamesItsColumns) {
    BlockWriter block(2, 0);
    block.column("a", "UInt8").column("b", "Nullable(String)");
    // A chunk of 1 hands out every byte alone, so each length, name and type text arrives in
    // pieces.
    const Block header = read(block.out, 1);
    EXPECT_EQ(header.rows, 0U);
    EXPECT_EQ(header.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(header.types[1].kind, TypeKind::nullable);
    // Without rows, names and types are filled but columns stays empty. Code that indexes columns
    // must look at rows first.
    EXPECT_TRUE(header.columns.empty());
}

TEST(ClickHouseBlock, BrokenAndHostileBlocksStopWithAClearError) {
    struct Case {
        std::string name;
        WireWriter bytes;
        std::string message;
    };
    std::vector<Case> cases;
    {
        BlockWriter b(1, 2);
        // Two rows of Int32 need 8 bytes and only 4 are there.
        b.column("a", "Int32").values<std::int32_t>({1});  // one value of two
        cases.push_back({"cut short", b.out, "closed the connection in the middle of a packet"});
    }
    {
        BlockWriter b(1, 1);
        b.column("s", "String");
        // 2^40 is the 1099511627776 of the message: the length is refused by itself, before the
        // reader waits for the bytes or makes room for them.
        b.out.varint(std::uint64_t{1} << 40);  // a terabyte claimed, nothing sent
        cases.push_back({"huge string", b.out, "a String value of 1099511627776 bytes passes"});
    }
    {
        BlockWriter b(1, 1);
        b.column("s", "String");
        b.out.varint(900u << 20);  // within the cap, but only a few bytes come
        b.raw("abc");
        cases.push_back({"string cut short", b.out, "in the middle of a packet"});
    }
    {
        // No column follows, so the error has to come from the count in the header and not from
        // the missing data.
        BlockWriter b(1, std::uint64_t{1} << 40);
        cases.push_back({"huge row count", b.out, "beyond the limits"});
    }
    {
        BlockWriter b(std::uint64_t{1} << 30, 1);
        cases.push_back({"huge column count", b.out, "beyond the limits"});
    }
    {
        BlockWriter b(1, 1);
        // The type is accepted at this width of 2^24 bytes, so the error comes from the data that
        // never arrives.
        b.column("f", "FixedString(16777216)");
        cases.push_back({"wide fixed string cut short", b.out, "in the middle of a packet"});
    }
    {
        BlockWriter b(1, 2);
        // Offsets may not fall: after 3, the offset 1 would end the second row before it starts.
        b.column("a", "Array(UInt8)").values<std::uint64_t>({3, 1});
        cases.push_back({"offsets out of order", b.out, "offsets are out of order"});
    }
    {
        BlockWriter b(1, 1);
        // A single offset cannot be out of order, so this one is refused for its size, with the
        // same message.
        b.column("a", "Array(UInt8)").values<std::uint64_t>({std::uint64_t{1} << 50});
        cases.push_back({"huge array", b.out, "offsets are out of order or beyond"});
    }
    {
        BlockWriter b(1, 1);
        // The type text is refused before the data, since the reader cannot know how many bytes an
        // unknown type takes.
        b.column("t", "Dynamic").values<std::uint8_t>({1});
        cases.push_back({"unknown type", b.out, "ClickHouse type Dynamic is not supported"});
    }
    {
        // Uses a bare WireWriter because the constructor of BlockWriter would already write a
        // valid info.
        WireWriter w;
        w.varint(3);  // no such field of the block info
        cases.push_back({"unknown block info", w, "unknown field in its info"});
    }
    {
        WireWriter w;
        // Each varint byte carries 7 bits, and its high bit says that more follow. Ten bytes are
        // enough for 64 bits, so with eleven bytes of 0xFF the reader must give up instead of
        // going on for ever.
        for (int i = 0; i < 11; ++i) w.u8(0xFF);
        cases.push_back({"endless varint", w, "runs past 64 bits"});
    }
    {
        BlockWriter b(1, 1);
        // One byte more than the limit, which makes k_max_text 16777216. Only the length is sent,
        // so the check must not wait for the name.
        b.out.varint(k_max_text + 1);
        cases.push_back({"huge column name", b.out, "a column name of 16777217 bytes passes"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is there to catch a reader that does work in proportion to a claimed length,
        // even if it ends with the right error.
        const auto start = std::chrono::steady_clock::now();
        try {
            (void)read(c.bytes, 4096);
            ADD_FAILURE() << "read";
        } catch (const ProtocolError& error) {
            // A block can fail as a broken stream or as data the client does not support. Either
            // kind is accepted, and the message tells whether it was the expected one.
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        } catch (const data::DataError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

//! A block file of tests/ch_native/blocks/ as a server's Data packet holds it.
Block chdb_block(const std::vector<std::string>& files) {
    // The block files lack the info that begins a block in a Data packet, so it is put in front
    // for read_block.
    const std::string bytes = test::block_info() + test::block_of(files);
    MemorySource source(std::as_bytes(std::span(bytes.data(), bytes.size())), 4096);
    WireReader reader(source);
    return read_block(reader);
}

//! Column 0 of `block` decoded in two ranges, each value as the data answers write it (an
//! exact decimal as its digits), and the frame type name the values decide.
std::pair<std::vector<std::string>, std::string> decode_texts(const Block& block,
                                                              const std::string& server_zone) {
    DecodeContext context(server_zone);
    data::BatchBuilder builder({"c"});
    const std::size_t half = block.rows / 2;
    append_values(block, 0, 0, half, builder.column(0), context);
    append_values(block, 0, half, block.rows - half, builder.column(0), context);
    const data::Batch batch = builder.finish();
    std::vector<std::string> texts;
    for (std::size_t row = 0; row < batch.num_rows(); ++row) {
        const data::Value value = batch.column(0).value(row);
        // Decimals are written from their integer and scale, because a JSON number would lose
        // digits: 1.00000000000000000000 must keep its 20 decimals. Everything else, null
        // included, goes through the JSON writer.
        if (const auto* decimal = value.get_if<data::Decimal>()) {
            texts.push_back(data::decimal_text(decimal->unscaled, decimal->scale));
            continue;
        }
        util::JsonWriter json;
        data::write_json(json, value);
        // Makes a string of its own from the view, since the writer ends with this pass of the
        // loop.
        texts.emplace_back(json.view());
    }
    return {texts, std::string(data::type_name(data::Flavour::frames, batch.column(0).type()))};
}

// The types of current servers, decoded from the bytes of blocks that ClickHouse 26.7 (chDB)
// wrote, into the values the Python client gives: the rows of each column are ids 0, 1 and 2
// (tests/ch_native/make_blocks.js), and the server's zone is Moscow's.
TEST(ClickHouseBlock, ValuesOfCurrentTypesFromBlocksARealServerWrote) {
    struct Case {
        std::string file;
        std::vector<std::string> values;
        std::string type;
    };
    // The large integers sit at edges: the i128 column has both ends of the signed 128-bit range,
    // i256 has 2^100 and u256 has 2^64, one past the largest UInt64. In dt64 the second value lies
    // one millisecond before 1970 in UTC, so three hours are added to a negative time and
    // 02:59:59.999 comes out. In mapint the integer keys become texts, since JSON has no other
    // keys.
    const std::vector<Case> cases = {
        {"b", {"true", "false", "null"}, "bool"},
        {"ip4", {R"("192.168.0.1")", R"("0.0.0.0")", R"("255.255.255.255")"}, "str"},
        {"ip6", {R"("2001:db8::1")", R"("::ffff:102:304")", R"("::")"}, "str"},
        {"i128",
         {"-170141183460469231731687303715884105728", "0",
          "170141183460469231731687303715884105727"},
         "int"},
        {"u128",
         {"0", "12345678901234567890123456789", "170141183460469231731687303715884105727"},
         "int"},
        {"i256", {"-1", "1267650600228229401496703205376", "7"}, "int"},
        {"u256", {"0", "18446744073709551616", "42"}, "int"},
        {"d256",
         {"-12345678901234567.12345678901234567891", "0.00000000000000000001",
          "1.00000000000000000000"},
         "Decimal"},
        {"d32", {R"("1900-01-01")", R"("2299-12-31")", R"("1970-01-01")"}, "date"},
        // Without a zone: the server's wall clock, Moscow's (+03:00).
        {"dt64",
         {R"("2024-01-05T13:00:00.123000")", R"("1970-01-01T02:59:59.999000")",
          R"("2024-02-29T03:00:00")"},
         "datetime"},
        // With one: its own wall clock, to the microsecond, rounded half to even.
        {"dt64z",
         {R"("2024-01-05T10:00:00.123457")", R"("1970-01-01T00:00:00")",
          R"("2024-01-05T10:00:00.000002")"},
         "datetime"},
        {"secs", {"-100", "-10", "80"}, "int"},
        {"days", {"0", "1", "2"}, "int"},
        {"months", {"11", "12", "13"}, "int"},
        {"quarters", {"0", "1", "2"}, "int"},
        {"tup", {R"([0,"x"])", R"([1,"y"])", R"([2,"z"])"}, "list"},
        {"pair", {R"([0,"p"])", R"([1,null])", R"([2,"p"])"}, "list"},
        // A key that repeats keeps its first place and its last value.
        {"map", {R"({"a":1,"b":2})", "{}", R"({"a":2,"c":3})"}, "dict"},
        {"mapint",
         {R"({"0":"v0","10":"ten"})", R"({"1":"v1","10":"ten"})", R"({"2":"v2","10":"ten"})"},
         "dict"},
        {"nested", {R"([[1,"x"],[2,"y"]])", "[]", R"([[3,"z"]])"}, "list"},
        {"lc", {R"("a")", R"("b")", R"("a")"}, "str"},
        {"lcn", {R"("a")", "null", R"("c")"}, "str"},
        {"lcarr", {R"(["a","b"])", "[]", R"(["b"])"}, "list"},
        // A text that is no UTF-8 is none in its text column.
        {"text", {R"("Текст 0, 0")", "null", R"("Текст 2, \"2\"")"}, "str"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Block block = chdb_block({c.file});
        ASSERT_EQ(block.rows, 3U);
        // The column in each file has the file's name, which the comparison of names with files
        // further down also relies on.
        EXPECT_EQ(block.names[0], c.file);
        const auto [values, type] = decode_texts(block, "Europe/Moscow");
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(type, c.type);
    }
    // All columns side by side are one block, read and decoded the same.
    std::vector<std::string> files;
    for (const Case& c : cases) files.push_back(c.file);
    // Together the columns also show that each one reads exactly its own bytes: one byte too many
    // or too few would garble the name of the next column.
    const Block wide = chdb_block(files);
    EXPECT_EQ(wide.columns.size(), cases.size());
    EXPECT_EQ(wide.names, files);
}

TEST(ClickHouseBlock, WhatTheClientCannotHoldIsAClearError) {
    try {
        (void)chdb_block({"state"});
        // The type is refused while the block is read, so there is no block to decode.
        ADD_FAILURE() << "read";
    } catch (const data::DataError& error) {
        EXPECT_STREQ(error.what(),
                     "ClickHouse type AggregateFunction(uniq, UInt64) is not supported "
                     "(AggregateFunction)");
    }
    // Stands outside the try because reading has to succeed: Int256 is a supported type, and only
    // decoding finds that this value, -2^255, does not fit the 128-bit integers of a result.
    const Block wide = chdb_block({"wide"});
    try {
        (void)decode_texts(wide, "UTC");
        ADD_FAILURE() << "decoded";
    } catch (const data::DataError& error) {
        EXPECT_STREQ(
            error.what(),
            "the server sent the value "
            "-57896044618658097711785492504343953926634992332820282019728792003956564819968"
            " in a column of the type Int256, beyond the 128-bit integers that a result "
            "holds");
    }
}

TEST(ClickHouseWire, TheReaderKeepsWhatFollowsABlock) {
    BlockWriter block(1, 2);
    block.column("a", "String").strings({"one", "two"});
    // Put right behind the block in the same stream, as the next part of a packet would be.
    block.out.string("after");
    MemorySource source(block.out.bytes(), 3);
    WireReader reader(source);
    const Block first = read_block(reader);
    // The reader may have fetched bytes past the block's end. Those must stay available to the
    // next read and neither be lost nor count as part of the block.
    EXPECT_EQ(reader.string("a text"), "after");
    // Decoded only after the reader has moved on, so the block must hold its values without
    // needing the reader's current bytes.
    EXPECT_EQ(decode(first, 0).first, (std::vector<Json>{"one", "two"}));
}

}  // namespace
}  // namespace vexa::ch_native
