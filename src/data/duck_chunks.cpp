/*
 * Moves values between DuckDB vectors and the program's own columns in both directions, and maps
 * the types of the two sides. For reading, ChunkReader holds one Decoder per DuckDB column, which
 * appends fixed-width rows in bulk and boxes nested ones as Value. For writing, write_chunk copies
 * a column when its type equals the target and otherwise converts value by value; a value that
 * does not fit throws the internal Unfit, which is caught there and becomes a DataError naming the
 * column. write_file_values is a third path, from vector to vector, for the types that
 * file_duck_type changes.
 */
#include "data/duck_chunks.hpp"

#include <duckdb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "sql/quoting.hpp"
#include "util/json_writer.hpp"

namespace vexa::data {

namespace {

// The alias that marks a VARCHAR type as JSON. json_type sets it and type_sql looks for it, so
// both have to use this one text.
constexpr const char* k_json_alias = "JSON";

// Joins the halves as upper * 2^64 + lower: upper 1 and lower 5 give 2^64 + 5. The upper half is
// shifted as an unsigned number, so its sign bit simply lands in the top bit of the result; upper
// -1 with all bits of lower set gives -1.
Int128 from_hugeint(duckdb_hugeint v) {
    return static_cast<Int128>(
        (static_cast<unsigned __int128>(static_cast<std::uint64_t>(v.upper)) << 64) | v.lower);
}

// The inverse of from_hugeint. The cast keeps the low 64 bits and the shift carries the sign into
// the upper half. The bits are not changed, so write_column can also use it for unsigned 128-bit
// values held in an Int128.
duckdb_hugeint to_hugeint(Int128 v) {
    return duckdb_hugeint{static_cast<std::uint64_t>(v), static_cast<std::int64_t>(v >> 64)};
}

// DuckDB keeps a UUID as a HUGEINT with the top bit flipped, so that they sort as texts.
constexpr std::uint64_t k_uuid_flip = std::uint64_t{1} << 63;

// Undoes the flip of the top bit, then writes 32 hex digits from the highest nibble down, first of
// the upper half and then of the lower. With four hyphens that makes the 36 characters of the
// buffer.
std::string uuid_text(duckdb_hugeint v) {
    constexpr char k_hex[] = "0123456789abcdef";
    const std::uint64_t upper = static_cast<std::uint64_t>(v.upper) ^ k_uuid_flip;
    char out[36];
    int pos = 0;
    for (int half = 0; half < 2; ++half) {
        const std::uint64_t bits = half == 0 ? upper : v.lower;
        for (int shift = 60; shift >= 0; shift -= 4) {
            // The positions count the hyphens already written, which gives groups of 8, 4, 4, 4
            // and 12 digits. At position 8 the hyphen goes in and the digit follows at 9.
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) out[pos++] = '-';
            out[pos++] = k_hex[(bits >> shift) & 0xF];
        }
    }
    return std::string(out, sizeof out);
}

// Reads a UUID text into DuckDB's stored form. Hyphens are skipped wherever they stand and both
// letter cases are taken, but there must be exactly 32 hex digits; an empty text, a brace or a
// 33rd digit gives nullopt.
std::optional<duckdb_hugeint> parse_uuid(std::string_view text) {
    std::uint64_t halves[2] = {0, 0};
    int digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        int nibble = -1;
        if (c >= '0' && c <= '9') nibble = c - '0';
        if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
        // The digit count is tested before it is used as an index, which keeps digits / 16 at 0 or
        // 1 below.
        if (nibble < 0 || digits >= 32) return std::nullopt;
        // Digits 0 to 15 fill the upper half and 16 to 31 the lower, each new digit pushing the
        // earlier ones up by four bits.
        std::uint64_t& half = halves[digits / 16];
        half = (half << 4) | static_cast<std::uint64_t>(nibble);
        ++digits;
    }
    if (digits != 32) return std::nullopt;
    // The top bit is flipped again, so that uuid_text gives back the same digits.
    return duckdb_hugeint{halves[1], static_cast<std::int64_t>(halves[0] ^ k_uuid_flip)};
}

// A BIT value: one byte with the number of padding bits, then the bits, first byte padded.
std::string bit_text(std::string_view raw) {
    std::string out;
    if (raw.empty()) return out;
    const auto padding = static_cast<unsigned>(static_cast<unsigned char>(raw[0]));
    for (std::size_t i = 1; i < raw.size(); ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        for (int bit = 7; bit >= 0; --bit) {
            // Only the first data byte has padding, in its highest bits. For the three bits 101
            // the padding is 5, so bits 7 to 3 are passed over and bits 2, 1 and 0 are written.
            if (i == 1 && static_cast<unsigned>(7 - bit) < padding) continue;
            out += ((byte >> bit) & 1U) != 0 ? '1' : '0';
        }
    }
    return out;
}

// Unpacks the packed time and counts its clock reading in microseconds since midnight; the zone
// offset is dropped and the time is not shifted to UTC. 10:20:30.5 gives ((10 * 60 + 20) * 60 +
// 30) = 37230 seconds, so 37,230,500,000.
std::int64_t time_tz_micros(std::uint64_t bits) {
    const duckdb_time_tz_struct parts = duckdb_from_time_tz(duckdb_time_tz{bits});
    const duckdb_time_struct& t = parts.time;
    return ((std::int64_t{t.hour} * 60 + t.min) * 60 + t.sec) * util::k_micros_per_second +
           t.micros;
}

}  // namespace

// How the values of one DuckDB column (or nested child) are read.
struct ChunkReader::Decoder {
    duckdb_type id = DUCKDB_TYPE_INVALID;
    // The column type that the DuckDB type maps to; it also carries the decimal scale and the time
    // unit that value needs to explain the raw numbers.
    DataType type;
    duckdb_type internal = DUCKDB_TYPE_INVALID;  // DECIMAL and ENUM storage
    std::vector<std::string> labels;             // ENUM labels; STRUCT and UNION member names
    // One decoder for the element of a LIST or ARRAY, one for the key-value pair of a MAP (which
    // has two children itself), and one per member of a STRUCT or UNION, in the order of labels.
    std::vector<Decoder> children;
    // Elements per row of an ARRAY; stays 0 for other types.
    idx_t array_size = 0;

    explicit Decoder(const duck::LogicalType& logical);
    // Boxes the value at one row, going down into nested values; a null row gives an empty Value.
    Value value(const duck::Vector& vector, idx_t row) const;
    // Appends `count` rows from `begin` to the column, whose type must be this decoder's `type`,
    // since the storage written is chosen from the DuckDB id.
    void read(const duck::Vector& vector, std::size_t begin, std::size_t count,
              Column& column) const;
};

// Builds the tree of decoders for a type once, so that reading rows needs no more questions to
// DuckDB about types. data_type_of throws for a type that cannot be read, so such a column fails
// here, before any row. The members of a UNION are checked by their own decoders, because
// data_type_of answers a plain object for the union as a whole.
ChunkReader::Decoder::Decoder(const duck::LogicalType& logical)
    : id(logical.id()), type(data_type_of(logical)) {
    switch (id) {
        case DUCKDB_TYPE_DECIMAL:
            internal = logical.decimal_internal_type();
            break;
        case DUCKDB_TYPE_ENUM:
            internal = logical.enum_internal_type();
            // Labels are kept in index order, because the rows store the index and value looks it
            // up here.
            for (idx_t i = 0; i < logical.enum_size(); ++i) labels.push_back(logical.enum_label(i));
            break;
        case DUCKDB_TYPE_LIST:
        case DUCKDB_TYPE_MAP:
            // A MAP is a LIST of STRUCT(key, value).
            children.emplace_back(logical.list_child());
            break;
        case DUCKDB_TYPE_ARRAY:
            children.emplace_back(logical.array_child());
            array_size = logical.array_size();
            break;
        case DUCKDB_TYPE_STRUCT:
            for (idx_t i = 0; i < logical.struct_size(); ++i) {
                labels.push_back(logical.struct_member_name(i));
                children.emplace_back(logical.struct_member_type(i));
            }
            break;
        case DUCKDB_TYPE_UNION: {
            for (idx_t i = 0; i < logical.union_size(); ++i) {
                labels.push_back(logical.union_member_name(i));
                children.emplace_back(logical.union_member_type(i));
            }
            break;
        }
        default:
            break;
    }
}

namespace {

// Reads the raw slot without looking at validity, so the caller has to rule out a null row first.
// T must have the size of the vector's physical storage, or the index lands in the wrong place.
template <class T>
T at(const duck::Vector& vector, idx_t row) {
    return vector.data<T>()[row];
}

// Answers the unscaled integer: 1.50 with two fraction digits is 150. DuckDB stores a decimal in
// the smallest integer that holds its width, so the slot size depends on `internal`; reading with
// another size would mix neighbouring rows.
Int128 decimal_at(const duck::Vector& vector, duckdb_type internal, idx_t row) {
    switch (internal) {
        case DUCKDB_TYPE_SMALLINT:
            return at<std::int16_t>(vector, row);
        case DUCKDB_TYPE_INTEGER:
            return at<std::int32_t>(vector, row);
        case DUCKDB_TYPE_BIGINT:
            return at<std::int64_t>(vector, row);
        default:
            return from_hugeint(at<duckdb_hugeint>(vector, row));
    }
}

// The index into the labels. DuckDB picks its size by the number of labels, so it has to be read
// by the storage type.
std::uint64_t enum_index(const duck::Vector& vector, duckdb_type internal, idx_t row) {
    switch (internal) {
        case DUCKDB_TYPE_UTINYINT:
            return at<std::uint8_t>(vector, row);
        case DUCKDB_TYPE_USMALLINT:
            return at<std::uint16_t>(vector, row);
        default:
            return at<std::uint32_t>(vector, row);
    }
}

// Copies `count` fixed-width values starting at `begin`, converted to the column's storage.
template <class Src, class Dst, class Convert>
void copy_fixed(const duck::Vector& vector, std::size_t begin, std::size_t count, Column& column,
                Convert convert) {
    // The slots of null rows are converted too, whatever they hold, and Decoder::read marks those
    // rows null afterwards. A `convert` given here must therefore accept any bits without
    // throwing.
    const Src* in = vector.data<Src>() + begin;
    Dst* out = column.extend<Dst>(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = convert(in[i]);
    column.commit(count);
}

// With equal source and target types the block is copied whole; otherwise each value is cast, for
// example int8 to the int64 in which the columns keep small integers.
template <class Src, class Dst>
void copy_fixed(const duck::Vector& vector, std::size_t begin, std::size_t count, Column& column) {
    if constexpr (std::is_same_v<Src, Dst>) {
        const Src* in = vector.data<Src>() + begin;
        std::memcpy(column.extend<Dst>(count), in, count * sizeof(Dst));
        column.commit(count);
    } else {
        copy_fixed<Src, Dst>(vector, begin, count, column,
                             [](Src v) { return static_cast<Dst>(v); });
    }
}

}  // namespace

// Switches on the DuckDB id and calls itself through the child decoders for nested types, so the
// depth of the calls follows the depth of the type.
Value ChunkReader::Decoder::value(const duck::Vector& vector, idx_t row) const {
    // Must stay first: the slot of a null row has no defined content, and a list entry read from
    // it could point anywhere.
    if (!vector.validity().is_valid(row)) return Value();
    switch (id) {
        case DUCKDB_TYPE_BOOLEAN:
            return Value(at<bool>(vector, row));
        case DUCKDB_TYPE_TINYINT:
            return Value(at<std::int8_t>(vector, row));
        case DUCKDB_TYPE_SMALLINT:
            return Value(at<std::int16_t>(vector, row));
        case DUCKDB_TYPE_INTEGER:
            return Value(at<std::int32_t>(vector, row));
        case DUCKDB_TYPE_BIGINT:
            return Value(at<std::int64_t>(vector, row));
        case DUCKDB_TYPE_UTINYINT:
            return Value(at<std::uint8_t>(vector, row));
        case DUCKDB_TYPE_USMALLINT:
            return Value(at<std::uint16_t>(vector, row));
        case DUCKDB_TYPE_UINTEGER:
            return Value(at<std::uint32_t>(vector, row));
        case DUCKDB_TYPE_UBIGINT:
            return Value(at<std::uint64_t>(vector, row));
        case DUCKDB_TYPE_HUGEINT:
            return Value(from_hugeint(at<duckdb_hugeint>(vector, row)));
        case DUCKDB_TYPE_UHUGEINT: {
            const auto v = at<duckdb_uhugeint>(vector, row);
            const Int128 bits =
                static_cast<Int128>((static_cast<unsigned __int128>(v.upper) << 64) | v.lower);
            // From 2^127 on, the bits would read as a negative Int128, so the value is boxed as a
            // double and may be rounded. This concerns boxed values; a column read by
            // Decoder::read keeps all 128 bits.
            if (bits >= 0) return Value(bits);
            return Value(duckdb_uhugeint_to_double(v));
        }
        case DUCKDB_TYPE_FLOAT:
            return Value(static_cast<double>(at<float>(vector, row)));
        case DUCKDB_TYPE_DOUBLE:
            return Value(at<double>(vector, row));
        case DUCKDB_TYPE_DECIMAL:
            // The vector holds the unscaled integer alone, so the scale has to come from the type.
            return Value(Decimal{decimal_at(vector, internal, row), type.scale});
        case DUCKDB_TYPE_VARCHAR:
            return Value(vector.string(row));
        case DUCKDB_TYPE_BLOB:
            // The Bytes wrapper keeps a blob apart from a text, which is a plain string in a
            // Value.
            return Value(Bytes{std::string(vector.string(row))});
        case DUCKDB_TYPE_BIT:
            return Value(bit_text(vector.string(row)));
        case DUCKDB_TYPE_UUID:
            return Value(uuid_text(at<duckdb_hugeint>(vector, row)));
        case DUCKDB_TYPE_ENUM:
            // The bounds-checked lookup throws for an index beyond the labels instead of reading
            // past them.
            return Value(labels.at(enum_index(vector, internal, row)));
        case DUCKDB_TYPE_DATE:
            return Value(util::Date{at<duckdb_date>(vector, row).days});
        case DUCKDB_TYPE_TIME:
            return Value(util::Time{at<duckdb_time>(vector, row).micros});
        case DUCKDB_TYPE_TIME_NS:
            // Nanoseconds become microseconds and the last three digits are dropped: 1,234,567
            // gives 1,234.
            return Value(util::Time{at<std::int64_t>(vector, row) / 1000});
        case DUCKDB_TYPE_TIME_TZ:
            return Value(util::Time{time_tz_micros(at<std::uint64_t>(vector, row))});
        case DUCKDB_TYPE_TIMESTAMP:
        case DUCKDB_TYPE_TIMESTAMP_S:
        case DUCKDB_TYPE_TIMESTAMP_MS:
        case DUCKDB_TYPE_TIMESTAMP_NS:
        case DUCKDB_TYPE_TIMESTAMP_TZ:
            // The raw count is in seconds, milliseconds, microseconds or nanoseconds according to
            // the DuckDB type; type.unit says which.
            return Value(to_timestamp(at<std::int64_t>(vector, row), type.unit, type.aware,
                                      type.utc_offset));
        case DUCKDB_TYPE_INTERVAL: {
            const auto v = at<duckdb_interval>(vector, row);
            return Value(Interval{v.months, v.days, v.micros});
        }
        case DUCKDB_TYPE_LIST: {
            // The elements of all rows lie in one child vector, and a row's entry says where its
            // part starts and how long it is. An entry with offset 3 and length 2 reads the child
            // rows 3 and 4; length 0 gives an empty list, which is not a null.
            const auto entry = at<duckdb_list_entry>(vector, row);
            const duck::Vector child = vector.list_child();
            List list;
            list.items.reserve(entry.length);
            for (idx_t i = 0; i < entry.length; ++i) {
                list.items.push_back(children[0].value(child, entry.offset + i));
            }
            return Value(std::move(list));
        }
        case DUCKDB_TYPE_ARRAY: {
            const duck::Vector child = vector.array_child();
            List list;
            list.items.reserve(array_size);
            for (idx_t i = 0; i < array_size; ++i) {
                // An ARRAY has no entries, because the position follows from the row: with three
                // elements per row, row 2 takes the child rows 6, 7 and 8.
                list.items.push_back(children[0].value(child, row * array_size + i));
            }
            return Value(std::move(list));
        }
        case DUCKDB_TYPE_MAP: {
            const auto entry = at<duckdb_list_entry>(vector, row);
            // A MAP is stored as a list of pairs, with the keys in one vector and the values in
            // another. Both are indexed by the same offset, which keeps a key with its value. The
            // decoders of the two sides are called directly, as decoding a pair would build a
            // Dict.
            const duck::Vector pairs = vector.list_child();
            const duck::Vector keys = pairs.struct_child(0);
            const duck::Vector values = pairs.struct_child(1);
            const Decoder& pair = children[0];
            Map map;
            map.items.reserve(entry.length);
            for (idx_t i = 0; i < entry.length; ++i) {
                map.items.push_back(MapItem{pair.children[0].value(keys, entry.offset + i),
                                            pair.children[1].value(values, entry.offset + i)});
            }
            return Value(std::move(map));
        }
        case DUCKDB_TYPE_STRUCT: {
            Dict dict;
            dict.items.reserve(children.size());
            for (std::size_t i = 0; i < children.size(); ++i) {
                // A member's vector has one slot per row of the structure, so the same row number
                // is used; a null member becomes a null item and keeps its key.
                dict.items.push_back(
                    DictItem{labels[i], children[i].value(vector.struct_child(i), row)});
            }
            return Value(std::move(dict));
        }
        case DUCKDB_TYPE_UNION: {
            // The member vectors follow the tag vector.
            const auto tag = at<std::uint8_t>(vector.struct_child(0), row);
            if (tag >= children.size()) return Value();
            return children[tag].value(vector.struct_child(tag + 1), row);
        }
        default:
            return Value();
    }
}

// Works in two ways. Fixed-width types copy their slots in one block, break out of the switch and
// have their nulls marked in a pass at the end. Texts and nested values append nulls as they go
// and return, so that this pass does not touch them.
void ChunkReader::Decoder::read(const duck::Vector& vector, std::size_t begin, std::size_t count,
                                Column& column) const {
    // Taken before anything is appended: the null pass needs the place of the first new row, as
    // the column may already hold rows of earlier chunks.
    const std::size_t start = column.size();
    switch (id) {
        case DUCKDB_TYPE_BOOLEAN:
            copy_fixed<bool, std::uint8_t>(vector, begin, count, column,
                                           [](bool v) -> std::uint8_t { return v ? 1 : 0; });
            break;
        case DUCKDB_TYPE_TINYINT:
            copy_fixed<std::int8_t, std::int64_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_SMALLINT:
            copy_fixed<std::int16_t, std::int64_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_INTEGER:
            copy_fixed<std::int32_t, std::int64_t>(vector, begin, count, column);
            break;
        // Timestamps keep their raw count in the unit of the DuckDB type; nothing is scaled here,
        // and the column's type carries the unit for whoever reads it.
        case DUCKDB_TYPE_BIGINT:
        case DUCKDB_TYPE_TIMESTAMP:
        case DUCKDB_TYPE_TIMESTAMP_S:
        case DUCKDB_TYPE_TIMESTAMP_MS:
        case DUCKDB_TYPE_TIMESTAMP_NS:
        case DUCKDB_TYPE_TIMESTAMP_TZ:
        case DUCKDB_TYPE_TIME:
            copy_fixed<std::int64_t, std::int64_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_TIME_NS:
            copy_fixed<std::int64_t, std::int64_t>(vector, begin, count, column,
                                                   [](std::int64_t v) { return v / 1000; });
            break;
        case DUCKDB_TYPE_TIME_TZ:
            copy_fixed<std::uint64_t, std::int64_t>(vector, begin, count, column, time_tz_micros);
            break;
        case DUCKDB_TYPE_UTINYINT:
            copy_fixed<std::uint8_t, std::int64_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_USMALLINT:
            copy_fixed<std::uint16_t, std::int64_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_UINTEGER:
            copy_fixed<std::uint32_t, std::int64_t>(vector, begin, count, column);
            break;
        // The one unsigned type up to 64 bits that is kept as uint64, since its upper range does
        // not fit the int64 used for the smaller ones.
        case DUCKDB_TYPE_UBIGINT:
            copy_fixed<std::uint64_t, std::uint64_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_HUGEINT:
            copy_fixed<duckdb_hugeint, Int128>(vector, begin, count, column, from_hugeint);
            break;
        // The unsigned bits go into an Int128 unchanged, so values from 2^127 on look negative in
        // the storage; the uint128 type of the column tells readers to take them as unsigned.
        case DUCKDB_TYPE_UHUGEINT:
            copy_fixed<duckdb_uhugeint, Int128>(
                vector, begin, count, column, [](duckdb_uhugeint v) {
                    return static_cast<Int128>((static_cast<unsigned __int128>(v.upper) << 64) |
                                               v.lower);
                });
            break;
        case DUCKDB_TYPE_FLOAT:
            copy_fixed<float, double>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_DOUBLE:
            copy_fixed<double, double>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_DECIMAL:
            // Whatever integer DuckDB uses for the width, the column holds the unscaled value as
            // Int128.
            switch (internal) {
                case DUCKDB_TYPE_SMALLINT:
                    copy_fixed<std::int16_t, Int128>(vector, begin, count, column);
                    break;
                case DUCKDB_TYPE_INTEGER:
                    copy_fixed<std::int32_t, Int128>(vector, begin, count, column);
                    break;
                case DUCKDB_TYPE_BIGINT:
                    copy_fixed<std::int64_t, Int128>(vector, begin, count, column);
                    break;
                default:
                    copy_fixed<duckdb_hugeint, Int128>(vector, begin, count, column, from_hugeint);
                    break;
            }
            break;
        case DUCKDB_TYPE_DATE:
            // duckdb_date is a struct of a single int32, the day count, so the slots can be copied
            // as plain integers.
            copy_fixed<std::int32_t, std::int32_t>(vector, begin, count, column);
            break;
        case DUCKDB_TYPE_INTERVAL:
            copy_fixed<duckdb_interval, Interval>(vector, begin, count, column,
                                                  [](duckdb_interval v) {
                                                      return Interval{v.months, v.days, v.micros};
                                                  });
            break;
        case DUCKDB_TYPE_VARCHAR:
        case DUCKDB_TYPE_BLOB: {
            const duckdb_string_t* in = vector.data<duckdb_string_t>() + begin;
            const duck::Validity validity = vector.validity();
            // Each text is appended from a view into the vector, so no string is built per row.
            // The validity is asked first, because the string slot of a null row is not to be
            // followed.
            for (std::size_t i = 0; i < count; ++i) {
                if (validity.is_valid(begin + i)) {
                    column.append_text(duck::view(in[i]));
                } else {
                    column.append_null();
                }
            }
            return;
        }
        case DUCKDB_TYPE_BIT:
        case DUCKDB_TYPE_UUID:
        case DUCKDB_TYPE_ENUM: {
            for (std::size_t i = 0; i < count; ++i) {
                // These have no text in the vector, so value builds one from the bits, the UUID
                // number or the label index. A null row comes back as an empty Value and takes the
                // other branch.
                const Value v = value(vector, begin + i);
                if (const auto* text = v.get_if<std::string>()) {
                    column.append_text(*text);
                } else {
                    column.append_null();
                }
            }
            return;
        }
        case DUCKDB_TYPE_SQLNULL:
            // No slot is read here: the type has no values, so every row is null.
            for (std::size_t i = 0; i < count; ++i) column.append_null();
            return;
        default:
            // Nested values, boxed one by one.
            for (std::size_t i = 0; i < count; ++i) column.append_value(value(vector, begin + i));
            return;
    }
    // Marks the null rows among those just copied. Position i of the copy is row begin + i in the
    // vector but start + i in the column: with 100 rows already there and begin 20, vector row 23
    // becomes column row 103. The loop is left out when the vector has no nulls.
    const duck::Validity validity = vector.validity();
    if (!validity.all_valid()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!validity.is_valid(begin + i)) column.set_null(start + i);
        }
    }
}

// Maps a DuckDB type to the column type, going down into nested ones. Some distinctions end here:
// ENUM and BIT become strings, the three time types become one, and a UNION becomes an object
// without members. Decoder::read chooses its storage from the DuckDB id, so a change here has to
// be matched there.
DataType data_type_of(const duck::LogicalType& type) {
    switch (type.id()) {
        case DUCKDB_TYPE_BOOLEAN:
            return make_type(TypeId::boolean);
        case DUCKDB_TYPE_TINYINT:
            return make_type(TypeId::int8);
        case DUCKDB_TYPE_SMALLINT:
            return make_type(TypeId::int16);
        case DUCKDB_TYPE_INTEGER:
            return make_type(TypeId::int32);
        case DUCKDB_TYPE_BIGINT:
            return make_type(TypeId::int64);
        case DUCKDB_TYPE_UTINYINT:
            return make_type(TypeId::uint8);
        case DUCKDB_TYPE_USMALLINT:
            return make_type(TypeId::uint16);
        case DUCKDB_TYPE_UINTEGER:
            return make_type(TypeId::uint32);
        case DUCKDB_TYPE_UBIGINT:
            return make_type(TypeId::uint64);
        case DUCKDB_TYPE_HUGEINT:
            return make_type(TypeId::int128);
        case DUCKDB_TYPE_UHUGEINT:
            return make_type(TypeId::uint128);
        case DUCKDB_TYPE_FLOAT:
            return make_type(TypeId::float32);
        case DUCKDB_TYPE_DOUBLE:
            return make_type(TypeId::float64);
        case DUCKDB_TYPE_DECIMAL:
            return make_decimal(type.decimal_width(), type.decimal_scale());
        case DUCKDB_TYPE_VARCHAR:
        case DUCKDB_TYPE_ENUM:
        case DUCKDB_TYPE_BIT:
            return make_type(TypeId::string);
        case DUCKDB_TYPE_UUID:
            return make_type(TypeId::uuid);
        case DUCKDB_TYPE_BLOB:
            return make_type(TypeId::bytes);
        case DUCKDB_TYPE_DATE:
            return make_type(TypeId::date);
        case DUCKDB_TYPE_TIME:
        case DUCKDB_TYPE_TIME_NS:
        case DUCKDB_TYPE_TIME_TZ:
            return make_type(TypeId::time);
        case DUCKDB_TYPE_TIMESTAMP:
            return make_datetime(TimeUnit::micro);
        case DUCKDB_TYPE_TIMESTAMP_S:
            return make_datetime(TimeUnit::second);
        case DUCKDB_TYPE_TIMESTAMP_MS:
            return make_datetime(TimeUnit::milli);
        case DUCKDB_TYPE_TIMESTAMP_NS:
            return make_datetime(TimeUnit::nano);
        case DUCKDB_TYPE_TIMESTAMP_TZ:
            // The stored instants count from the epoch in UTC, hence aware with offset 0.
            return make_datetime(TimeUnit::micro, true, 0);
        case DUCKDB_TYPE_INTERVAL:
            return make_type(TypeId::interval);
        case DUCKDB_TYPE_LIST: {
            DataType list = make_type(TypeId::list);
            list.children.push_back(Field{"", data_type_of(type.list_child())});
            return list;
        }
        // Both LIST and ARRAY end as a list; the fixed length is not part of the column type.
        case DUCKDB_TYPE_ARRAY: {
            DataType list = make_type(TypeId::list);
            list.children.push_back(Field{"", data_type_of(type.array_child())});
            return list;
        }
        case DUCKDB_TYPE_MAP: {
            DataType map = make_type(TypeId::map);
            // The order matters: duck_type and put_value take child 0 as the key and child 1 as
            // the value.
            map.children.push_back(Field{"key", data_type_of(type.map_key())});
            map.children.push_back(Field{"value", data_type_of(type.map_value())});
            return map;
        }
        case DUCKDB_TYPE_STRUCT: {
            DataType structure = make_type(TypeId::structure);
            for (idx_t i = 0; i < type.struct_size(); ++i) {
                structure.children.push_back(
                    Field{type.struct_member_name(i), data_type_of(type.struct_member_type(i))});
            }
            return structure;
        }
        case DUCKDB_TYPE_UNION:
            return make_type(TypeId::object);
        case DUCKDB_TYPE_SQLNULL:
            return make_type(TypeId::null);
        // A type without a case above, such as BIGNUM, is refused with its SQL name and a way out
        // for the user.
        default:
            throw DataError("DuckDB type " + type_sql(type) +
                            " cannot be read into a result; cast it to VARCHAR in the query");
    }
}

namespace {

// JSON is a VARCHAR with an alias and has the same storage, which is why JSON texts are written
// with assign_string like other strings.
duck::LogicalType json_type() {
    duck::LogicalType type(DUCKDB_TYPE_VARCHAR);
    duckdb_logical_type_set_alias(type.handle(), k_json_alias);
    return type;
}

// Declared ahead because duck_type and member_type call each other.
duck::LogicalType member_type(const DataType& type);

// Maps a column type to the DuckDB type that stores it. `for_table` decides only what becomes of a
// type without a DuckDB form of its own: an object, or a list, map or structure whose members are
// not known. It is JSON for a table and VARCHAR otherwise; members of nested types are treated as
// for a table in both cases.
duck::LogicalType duck_type(const DataType& type, bool for_table) {
    switch (type.id) {
        case TypeId::null:
            // A column of nulls still needs some type that can be created. type_sql uses the same
            // INTEGER for DuckDB's own null type.
            return duck::LogicalType(DUCKDB_TYPE_INTEGER);
        case TypeId::boolean:
            return duck::LogicalType(DUCKDB_TYPE_BOOLEAN);
        case TypeId::int8:
            return duck::LogicalType(DUCKDB_TYPE_TINYINT);
        case TypeId::int16:
            return duck::LogicalType(DUCKDB_TYPE_SMALLINT);
        case TypeId::int32:
            return duck::LogicalType(DUCKDB_TYPE_INTEGER);
        case TypeId::int64:
            return duck::LogicalType(DUCKDB_TYPE_BIGINT);
        case TypeId::uint8:
            return duck::LogicalType(DUCKDB_TYPE_UTINYINT);
        case TypeId::uint16:
            return duck::LogicalType(DUCKDB_TYPE_USMALLINT);
        case TypeId::uint32:
            return duck::LogicalType(DUCKDB_TYPE_UINTEGER);
        case TypeId::uint64:
            return duck::LogicalType(DUCKDB_TYPE_UBIGINT);
        case TypeId::int128:
            return duck::LogicalType(DUCKDB_TYPE_HUGEINT);
        case TypeId::uint128:
            return duck::LogicalType(DUCKDB_TYPE_UHUGEINT);
        case TypeId::float32:
            return duck::LogicalType(DUCKDB_TYPE_FLOAT);
        case TypeId::float64:
            return duck::LogicalType(DUCKDB_TYPE_DOUBLE);
        case TypeId::decimal:
            // DuckDB takes decimal widths from 1 up, so a width of 0 is raised to 1. write_column
            // and put_decimal raise it in the same way, which keeps the storage they choose equal
            // to that of this type.
            return duck::LogicalType::decimal(std::max<std::uint8_t>(type.width, 1), type.scale);
        case TypeId::string:
            return duck::LogicalType(DUCKDB_TYPE_VARCHAR);
        case TypeId::uuid:
            return duck::LogicalType(DUCKDB_TYPE_UUID);
        case TypeId::date:
            return duck::LogicalType(DUCKDB_TYPE_DATE);
        case TypeId::time:
            return duck::LogicalType(DUCKDB_TYPE_TIME);
        case TypeId::datetime:
            // DuckDB's type with a time zone counts in microseconds, so the unit is lost here;
            // write_column and put_value convert the counts of aware columns to match.
            if (type.aware) return duck::LogicalType(DUCKDB_TYPE_TIMESTAMP_TZ);
            switch (type.unit) {
                case TimeUnit::second:
                    return duck::LogicalType(DUCKDB_TYPE_TIMESTAMP_S);
                case TimeUnit::milli:
                    return duck::LogicalType(DUCKDB_TYPE_TIMESTAMP_MS);
                case TimeUnit::nano:
                    return duck::LogicalType(DUCKDB_TYPE_TIMESTAMP_NS);
                case TimeUnit::micro:
                    break;
            }
            return duck::LogicalType(DUCKDB_TYPE_TIMESTAMP);
        case TypeId::interval:
            return duck::LogicalType(DUCKDB_TYPE_INTERVAL);
        case TypeId::bytes:
            return duck::LogicalType(DUCKDB_TYPE_BLOB);
        case TypeId::list:
            // A list whose element type is not known leaves the switch and takes the fallback at
            // the end, as do a map without its two types and a structure without members.
            if (!type.children.empty()) {
                return duck::LogicalType::list(member_type(type.children[0].type));
            }
            break;
        case TypeId::map:
            if (type.children.size() == 2) {
                return duck::LogicalType::map(member_type(type.children[0].type),
                                              member_type(type.children[1].type));
            }
            break;
        case TypeId::structure:
            if (!type.children.empty()) {
                // The types are complete before the members are built, because the members refer
                // to the elements of this vector and it must not grow or go away under them.
                std::vector<duck::LogicalType> types;
                types.reserve(type.children.size());
                for (const Field& member : type.children) types.push_back(member_type(member.type));
                std::vector<duck::StructMember> members;
                members.reserve(types.size());
                for (std::size_t i = 0; i < types.size(); ++i) {
                    members.push_back(duck::StructMember{type.children[i].name, types[i]});
                }
                return duck::LogicalType::structure(members);
            }
            break;
        case TypeId::object:
            break;
    }
    return for_table ? json_type() : duck::LogicalType(DUCKDB_TYPE_VARCHAR);
}

// Members of nested types: JSON where their values have no type of their own.
duck::LogicalType member_type(const DataType& type) { return duck_type(type, true); }

}  // namespace

// For a type without a DuckDB form this gives VARCHAR where table_type_of gives JSON; for a list
// of objects both give a list of JSON, because the difference is made at the top level alone.
duck::LogicalType duck_type_of(const DataType& type) { return duck_type(type, false); }

// The type a vector must have to be a target of write_chunk, which also uses this mapping to name
// the type in its errors.
duck::LogicalType table_type_of(const DataType& type) { return duck_type(type, true); }

// Spells a type as DuckDB SQL, nested types from the inside out: a list of DECIMAL(10,2) gives
// DECIMAL(10,2)[] and an array of three integers INTEGER[3].
std::string type_sql(const duck::LogicalType& type) {
    // The alias is tested before the id, as a JSON type has the id of VARCHAR and would be spelled
    // as such.
    if (const auto alias = type.alias(); alias && *alias == k_json_alias) return k_json_alias;
    switch (type.id()) {
        case DUCKDB_TYPE_BOOLEAN:
            return "BOOLEAN";
        case DUCKDB_TYPE_TINYINT:
            return "TINYINT";
        case DUCKDB_TYPE_SMALLINT:
            return "SMALLINT";
        case DUCKDB_TYPE_INTEGER:
        case DUCKDB_TYPE_SQLNULL:
            return "INTEGER";
        case DUCKDB_TYPE_BIGINT:
            return "BIGINT";
        case DUCKDB_TYPE_UTINYINT:
            return "UTINYINT";
        case DUCKDB_TYPE_USMALLINT:
            return "USMALLINT";
        case DUCKDB_TYPE_UINTEGER:
            return "UINTEGER";
        case DUCKDB_TYPE_UBIGINT:
            return "UBIGINT";
        case DUCKDB_TYPE_HUGEINT:
            return "HUGEINT";
        case DUCKDB_TYPE_UHUGEINT:
            return "UHUGEINT";
        case DUCKDB_TYPE_FLOAT:
            return "FLOAT";
        case DUCKDB_TYPE_DOUBLE:
            return "DOUBLE";
        case DUCKDB_TYPE_DECIMAL:
            return "DECIMAL(" + std::to_string(type.decimal_width()) + "," +
                   std::to_string(type.decimal_scale()) + ")";
        case DUCKDB_TYPE_VARCHAR:
            return "VARCHAR";
        case DUCKDB_TYPE_BLOB:
            return "BLOB";
        case DUCKDB_TYPE_BIT:
            return "BIT";
        case DUCKDB_TYPE_UUID:
            return "UUID";
        case DUCKDB_TYPE_DATE:
            return "DATE";
        case DUCKDB_TYPE_TIME:
            return "TIME";
        case DUCKDB_TYPE_TIME_NS:
            return "TIME_NS";
        case DUCKDB_TYPE_TIME_TZ:
            return "TIMETZ";
        case DUCKDB_TYPE_TIMESTAMP:
            return "TIMESTAMP";
        case DUCKDB_TYPE_TIMESTAMP_S:
            return "TIMESTAMP_S";
        case DUCKDB_TYPE_TIMESTAMP_MS:
            return "TIMESTAMP_MS";
        case DUCKDB_TYPE_TIMESTAMP_NS:
            return "TIMESTAMP_NS";
        case DUCKDB_TYPE_TIMESTAMP_TZ:
            return "TIMESTAMPTZ";
        case DUCKDB_TYPE_INTERVAL:
            return "INTERVAL";
        case DUCKDB_TYPE_BIGNUM:
            return "BIGNUM";
        case DUCKDB_TYPE_ENUM: {
            std::string out = "ENUM(";
            for (idx_t i = 0; i < type.enum_size(); ++i) {
                if (i != 0) out += ", ";
                // Labels are free text and may hold quotes, so they are written as escaped
                // literals; the member names of STRUCT and UNION below are quoted as identifiers
                // for the same reason.
                out += sql::string_literal(sql::Dialect::duckdb, type.enum_label(i));
            }
            return out + ")";
        }
        case DUCKDB_TYPE_LIST:
            return type_sql(type.list_child()) + "[]";
        case DUCKDB_TYPE_ARRAY:
            return type_sql(type.array_child()) + "[" + std::to_string(type.array_size()) + "]";
        case DUCKDB_TYPE_MAP:
            return "MAP(" + type_sql(type.map_key()) + ", " + type_sql(type.map_value()) + ")";
        case DUCKDB_TYPE_STRUCT: {
            std::string out = "STRUCT(";
            for (idx_t i = 0; i < type.struct_size(); ++i) {
                if (i != 0) out += ", ";
                out += sql::quote_identifier(sql::Dialect::duckdb, type.struct_member_name(i));
                out += ' ';
                out += type_sql(type.struct_member_type(i));
            }
            return out + ")";
        }
        case DUCKDB_TYPE_UNION: {
            std::string out = "UNION(";
            for (idx_t i = 0; i < type.union_size(); ++i) {
                if (i != 0) out += ", ";
                out += sql::quote_identifier(sql::Dialect::duckdb, type.union_member_name(i));
                out += ' ';
                out += type_sql(type.union_member_type(i));
            }
            return out + ")";
        }
        default:
            // Not SQL but a readable stand-by with the numeric id, so that an error message can
            // still be built for an unknown type.
            return "type " + std::to_string(static_cast<int>(type.id()));
    }
}

// Decoders are kept in the order of `types`; the position is what ties a decoder to its vector in
// the chunk and its column in the batch. Throws DataError when one of the types cannot be read.
ChunkReader::ChunkReader(const std::vector<duck::LogicalType>& types) {
    decoders_.reserve(types.size());
    for (const duck::LogicalType& type : types) decoders_.emplace_back(type);
}

// The moves and the destructor are defaulted here because Decoder is a complete type only from its
// definition above on.
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;
ChunkReader::~ChunkReader() = default;

// The column types in chunk order, as found when the reader was built.
std::vector<DataType> ChunkReader::types() const {
    std::vector<DataType> out;
    out.reserve(decoders_.size());
    for (const Decoder& decoder : decoders_) out.push_back(decoder.type);
    return out;
}

// Makes empty columns of the right types with room for `rows` values, ready to be passed to read.
std::vector<Column> ChunkReader::make_columns(std::size_t rows) const {
    std::vector<Column> columns;
    columns.reserve(decoders_.size());
    for (const Decoder& decoder : decoders_) {
        columns.emplace_back(decoder.type);
        columns.back().reserve(rows);
    }
    return columns;
}

// Appends rows [begin, begin + count) of the chunk to the columns, which must be in decoder order
// and of the types of make_columns. Earlier rows stay, so several chunks can be gathered in one
// set of columns by calling this repeatedly. The columns are filled one after another and are of
// equal length again once the call returns.
void ChunkReader::read(const duck::DataChunk& chunk, std::size_t begin, std::size_t count,
                       std::vector<Column>& columns) const {
    for (std::size_t i = 0; i < decoders_.size(); ++i) {
        decoders_[i].read(chunk.vector(i), begin, count, columns[i]);
    }
}

namespace {

// The JSON text of a nested value, as a JSON column holds it.
std::string json_text(const Value& value) {
    // The view belongs to the local writer, so the text is copied out before the writer goes away.
    util::JsonWriter writer;
    write_json(writer, value);
    return std::string(writer.view());
}

// Copies rows from `begin` of the column to the vector's rows from 0 on. Null rows are copied as
// well and marked by write_column afterwards. The cast to a smaller type makes no range check; it
// relies on the column's type, so an int8 column must hold int8 values in its int64 storage.
template <class Dst, class Src>
void write_fixed(const Column& column, std::size_t begin, std::size_t count, duck::Vector& out) {
    Dst* data = out.data<Dst>();
    const Src* in = column.data<Src>() + begin;
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<Dst>(in[i]);
}

// Brings a count in the given unit to microseconds: 5 seconds give 5,000,000 and 1,999 nanoseconds
// give 1.
std::int64_t to_micros(std::int64_t stored, TimeUnit unit) {
    switch (unit) {
        case TimeUnit::second:
            return stored * 1'000'000;
        case TimeUnit::milli:
            return stored * 1'000;
        case TimeUnit::micro:
            return stored;
        case TimeUnit::nano:
            return stored / 1'000;
    }
    return stored;
}

// Writes a column whose type is the target's own, so no value is checked against the target's
// range. The input is read from `begin` and the output starts at row 0. `out` must have the type
// that table_type_of gives, since its slot sizes are assumed here. Nulls are marked in a last pass
// over all types.
void write_column(const Column& column, std::size_t begin, std::size_t count, duck::Vector out) {
    const DataType& type = column.type();
    switch (type.id) {
        case TypeId::null:
            break;
        case TypeId::boolean: {
            bool* data = out.data<bool>();
            const std::uint8_t* in = column.data<std::uint8_t>() + begin;
            // The column keeps a boolean as a byte; comparing with 0 gives the vector a proper
            // bool whatever nonzero byte stands there.
            for (std::size_t i = 0; i < count; ++i) data[i] = in[i] != 0;
            break;
        }
        case TypeId::int8:
            write_fixed<std::int8_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::int16:
            write_fixed<std::int16_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::int32:
            write_fixed<std::int32_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::int64:
        case TypeId::time:
            write_fixed<std::int64_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::datetime:
            // Aware times go to a microsecond type whatever their unit is, so other units are
            // converted. Naive times have a DuckDB type per unit and are copied as they are.
            if (type.aware && type.unit != TimeUnit::micro) {
                std::int64_t* data = out.data<std::int64_t>();
                const std::int64_t* in = column.data<std::int64_t>() + begin;
                for (std::size_t i = 0; i < count; ++i) data[i] = to_micros(in[i], type.unit);
            } else {
                write_fixed<std::int64_t, std::int64_t>(column, begin, count, out);
            }
            break;
        case TypeId::uint8:
            write_fixed<std::uint8_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::uint16:
            write_fixed<std::uint16_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::uint32:
            write_fixed<std::uint32_t, std::int64_t>(column, begin, count, out);
            break;
        case TypeId::uint64:
            write_fixed<std::uint64_t, std::uint64_t>(column, begin, count, out);
            break;
        case TypeId::int128:
        case TypeId::uint128: {
            // The signed and the unsigned 128-bit struct have the same two 64-bit halves, low one
            // first, so the unsigned bits can be written through the signed one.
            auto* data = out.data<duckdb_hugeint>();
            const Int128* in = column.data<Int128>() + begin;
            for (std::size_t i = 0; i < count; ++i) data[i] = to_hugeint(in[i]);
            break;
        }
        case TypeId::float32:
            write_fixed<float, double>(column, begin, count, out);
            break;
        case TypeId::float64:
            write_fixed<double, double>(column, begin, count, out);
            break;
        case TypeId::decimal: {
            const std::uint8_t width = std::max<std::uint8_t>(type.width, 1);
            // The limits are the digits that surely fit: 9,999 in 16 bits, nine digits in 32 and
            // 18 digits in 64. They have to be the ones by which DuckDB chooses the storage, since
            // the vector's slots have that size.
            if (width <= 4) {
                write_fixed<std::int16_t, Int128>(column, begin, count, out);
            } else if (width <= 9) {
                write_fixed<std::int32_t, Int128>(column, begin, count, out);
            } else if (width <= 18) {
                write_fixed<std::int64_t, Int128>(column, begin, count, out);
            } else {
                auto* data = out.data<duckdb_hugeint>();
                const Int128* in = column.data<Int128>() + begin;
                for (std::size_t i = 0; i < count; ++i) data[i] = to_hugeint(in[i]);
            }
            break;
        }
        case TypeId::date:
            write_fixed<std::int32_t, std::int32_t>(column, begin, count, out);
            break;
        case TypeId::interval: {
            auto* data = out.data<duckdb_interval>();
            const Interval* in = column.data<Interval>() + begin;
            for (std::size_t i = 0; i < count; ++i) {
                data[i] = duckdb_interval{in[i].months, in[i].days, in[i].micros};
            }
            break;
        }
        case TypeId::string:
            for (std::size_t i = 0; i < count; ++i) {
                // A null row has no text to hand over and is left for the null pass below.
                if (column.is_valid(begin + i)) out.assign_string(i, column.text(begin + i));
            }
            break;
        case TypeId::bytes:
            for (std::size_t i = 0; i < count; ++i) {
                if (!column.is_valid(begin + i)) continue;
                const std::string_view raw = column.text(begin + i);
                out.assign_blob(i, std::as_bytes(std::span<const char>(raw.data(), raw.size())));
            }
            break;
        case TypeId::uuid: {
            auto* data = out.data<duckdb_hugeint>();
            for (std::size_t i = 0; i < count; ++i) {
                if (!column.is_valid(begin + i)) continue;
                const auto parsed = parse_uuid(column.text(begin + i));
                if (!parsed) {
                    // Thrown as a DataError with the text itself, not as Unfit: this function is
                    // called outside the try block in write_chunk, where an Unfit would go
                    // uncaught.
                    throw DataError("not a UUID: " + std::string(column.text(begin + i)));
                }
                data[i] = *parsed;
            }
            break;
        }
        case TypeId::list:
        case TypeId::structure:
        case TypeId::map:
        case TypeId::object:
            // Nested columns come here when their type names no members, so the vector is a JSON
            // one and takes text. With known members write_chunk sends them to write_converted.
            for (std::size_t i = 0; i < count; ++i) {
                if (column.is_valid(begin + i)) {
                    out.assign_string(i, json_text(column.nested(begin + i)));
                }
            }
            break;
    }
    // A column of the null type has no values, so all its rows are marked without asking for their
    // validity. For the others the null count saves the loop when there is nothing to mark.
    if (type.id == TypeId::null) {
        for (std::size_t i = 0; i < count; ++i) out.set_null(i);
    } else if (column.null_count() != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!column.is_valid(begin + i)) out.set_null(i);
        }
    }
}

// ---- values written into columns of another type ----

// A value that the type it is written as cannot hold exactly.
struct Unfit {};

// 86,400 seconds, so 86,400,000,000 microseconds.
constexpr std::int64_t k_micros_per_day = std::int64_t{86'400} * 1'000'000;

// The span as one count of microseconds, months at 30 days.
std::int64_t interval_micros(const Interval& v) {
    // Computed in 128 bits because the largest month count goes far beyond 64 bits; the range is
    // checked on the exact total. One month, two days and 3 microseconds are 32 days, so
    // 2,764,800,000,003.
    const Int128 total = (Int128{v.months} * 30 + v.days) * k_micros_per_day + v.micros;
    if (total > std::numeric_limits<std::int64_t>::max() ||
        total < std::numeric_limits<std::int64_t>::min()) {
        throw Unfit{};
    }
    return static_cast<std::int64_t>(total);
}

// Exact up to an exponent of 38, as 10^38 is still below 2^127; 39 would overflow. An exponent of
// 0 gives 1.
Int128 pow10(unsigned exponent) {
    Int128 result = 1;
    while (exponent-- > 0) result *= 10;
    return result;
}

// An unscaled decimal of `width` digits, or Unfit.
Int128 within_width(Int128 unscaled, std::uint8_t width) {
    // Both ends are open: with width 4 the bound is 10,000, so 9,999 and -9,999 pass and 10,000
    // throws.
    const Int128 bound = pow10(std::max<std::uint8_t>(width, 1));
    if (unscaled >= bound || unscaled <= -bound) throw Unfit{};
    return unscaled;
}

// The unsigned value of a uint128 column's stored bits, as a decimal of `width` digits.
Int128 unsigned_within_width(Int128 bits, std::uint8_t width) {
    if (bits < 0) throw Unfit{};  // beyond 2^127: more digits than any decimal holds
    return within_width(bits, width);
}

// Takes the three integer kinds of a Value to one wide type, so that the callers need a single
// range check. Other kinds give nullopt, a double of 2.0 too; there is no rounding or parsing
// here.
std::optional<Int128> whole_of(const Value& value) {
    if (const auto* v = value.get_if<std::int64_t>()) return Int128{*v};
    if (const auto* v = value.get_if<std::uint64_t>()) return Int128{*v};
    if (const auto* v = value.get_if<Int128>()) return *v;
    return std::nullopt;
}

// Compares in 128 bits before the cast, so signed and unsigned limits mix correctly: 300 for a
// uint8 and -1 for a uint32 both throw, where a bare cast would wrap.
template <class T>
void put_whole(duck::Vector& out, idx_t row, Int128 v) {
    if (v < Int128{std::numeric_limits<T>::min()} || v > Int128{std::numeric_limits<T>::max()}) {
        throw Unfit{};
    }
    out.data<T>()[row] = static_cast<T>(v);
}

// Checks the digits before it narrows, then writes the slot size that belongs to the width, by the
// same limits as write_column. With width 4, the value 12,345 throws although it would fit 16
// bits.
void put_decimal(duck::Vector& out, idx_t row, Int128 unscaled, std::uint8_t width) {
    const std::uint8_t digits = std::max<std::uint8_t>(width, 1);
    within_width(unscaled, digits);
    if (digits <= 4) {
        out.data<std::int16_t>()[row] = static_cast<std::int16_t>(unscaled);
    } else if (digits <= 9) {
        out.data<std::int32_t>()[row] = static_cast<std::int32_t>(unscaled);
    } else if (digits <= 18) {
        out.data<std::int64_t>()[row] = static_cast<std::int64_t>(unscaled);
    } else {
        out.data<duckdb_hugeint>()[row] = to_hugeint(unscaled);
    }
}

// Asks for exactly the kind T and converts nothing; a null or another kind throws. The reference
// points into `value` and lives no longer than it.
template <class T>
const T& expect(const Value& value) {
    const T* v = value.get_if<T>();
    if (v == nullptr) throw Unfit{};
    return *v;
}

// Nulls at `row` of a vector and, for a structure, of its members.
void put_null(duck::Vector& out, idx_t row, const DataType& type) {
    out.set_null(row);
    if (type.id == TypeId::list || type.id == TypeId::map) {
        // Gives the null row of a list vector an entry of length 0 at the current end of the
        // elements, so that no stale offset stays in the slot.
        out.data<duckdb_list_entry>()[row] = duckdb_list_entry{out.list_size(), 0};
    }
    if (type.id == TypeId::structure) {
        for (std::size_t i = 0; i < type.children.size(); ++i) {
            duck::Vector member = out.struct_child(i);
            // A structure's members have vectors and validity of their own, so the null is carried
            // down to them; a nested structure is followed to its leaves.
            put_null(member, row, type.children[i].type);
        }
    }
}

void put_value(duck::Vector& out, idx_t row, const Value& value, const DataType& type);

// Appends `count` elements to a list vector and points `row` at them; answers the first.
idx_t append_elements(duck::Vector& out, idx_t row, std::size_t count) {
    // With five elements already there and a count of 3, the row gets the entry (5, 3), the size
    // becomes 8 and 5 is answered. The caller then has to fill the rows 5 to 7 of the child. An
    // empty list gets an entry of length 0 and stays distinct from a null. Room is made before the
    // size is raised.
    const idx_t first = out.list_size();
    out.list_reserve(first + count);
    out.list_set_size(first + count);
    out.data<duckdb_list_entry>()[row] = duckdb_list_entry{first, count};
    return first;
}

// An integer of any width (a file's duration as its microseconds).
void put_integer(duck::Vector& out, idx_t row, const Value& value, TypeId id) {
    std::optional<Int128> whole = whole_of(value);
    // A span is taken for an int64 target alone, the type that file_type puts in its place.
    if (!whole && id == TypeId::int64 && value.get_if<Interval>() != nullptr) {
        whole = interval_micros(*value.get_if<Interval>());
    }
    if (!whole) throw Unfit{};
    // All targets but int128 check the range of the whole number; any Int128 fits a HUGEINT. The
    // default is int64.
    switch (id) {
        case TypeId::int8:
            return put_whole<std::int8_t>(out, row, *whole);
        case TypeId::int16:
            return put_whole<std::int16_t>(out, row, *whole);
        case TypeId::int32:
            return put_whole<std::int32_t>(out, row, *whole);
        case TypeId::uint8:
            return put_whole<std::uint8_t>(out, row, *whole);
        case TypeId::uint16:
            return put_whole<std::uint16_t>(out, row, *whole);
        case TypeId::uint32:
            return put_whole<std::uint32_t>(out, row, *whole);
        case TypeId::uint64:
            return put_whole<std::uint64_t>(out, row, *whole);
        case TypeId::int128:
            out.data<duckdb_hugeint>()[row] = to_hugeint(*whole);
            return;
        case TypeId::uint128:
            if (*whole < 0) throw Unfit{};
            // The struct takes the low half first; the cast keeps the low 64 bits and the shift
            // brings down the high ones.
            out.data<duckdb_uhugeint>()[row] = duckdb_uhugeint{
                static_cast<std::uint64_t>(*whole),
                static_cast<std::uint64_t>(static_cast<unsigned __int128>(*whole) >> 64)};
            return;
        default:
            return put_whole<std::int64_t>(out, row, *whole);
    }
}

// Writes one boxed value as `type`, calling itself for the members of nested types. In the switch
// a return means that the value is written, and a break sends it to the JSON line at the end, for
// types without known members. A kind that does not match throws Unfit, and what was written
// before it stays in the vector.
void put_value(duck::Vector& out, idx_t row, const Value& value, const DataType& type) {
    if (value.is_null()) {
        put_null(out, row, type);
        return;
    }
    // Integers are handled before the switch, which therefore has no cases for them.
    if (is_integer(type.id) || type.id == TypeId::int128 || type.id == TypeId::uint128) {
        put_integer(out, row, value, type.id);
        return;
    }
    switch (type.id) {
        case TypeId::null:
            // Nulls have been written above, so what arrives here is a real value, which a column
            // of nulls cannot take.
            throw Unfit{};
        case TypeId::boolean:
            out.data<bool>()[row] = expect<bool>(value);
            return;
        case TypeId::float32:
        case TypeId::float64: {
            double v = 0;
            // Takes doubles, decimals and integers. A number without an exact floating-point form
            // is rounded and not refused, so 2^53 + 1 becomes 2^53; texts and booleans throw.
            if (const auto* d = value.get_if<double>()) {
                v = *d;
            } else if (const auto* decimal = value.get_if<Decimal>()) {
                v = decimal_to_double(decimal->unscaled, decimal->scale);
            } else if (const std::optional<Int128> whole = whole_of(value)) {
                v = static_cast<double>(*whole);
            } else {
                throw Unfit{};
            }
            if (type.id == TypeId::float32) {
                out.data<float>()[row] = static_cast<float>(v);
            } else {
                out.data<double>()[row] = v;
            }
            return;
        }
        case TypeId::decimal: {
            Int128 unscaled = 0;
            if (const auto* decimal = value.get_if<Decimal>()) {
                // The scale can grow but not shrink: 1.5, held as 15 with scale 1, becomes 15 *
                // 10^2 = 1500 for scale 3. 1.50 is refused for scale 1, even though its last digit
                // is zero.
                if (decimal->scale > type.scale) throw Unfit{};
                unscaled = decimal->unscaled * pow10(type.scale - decimal->scale);
            } else if (const std::optional<Int128> whole = whole_of(value)) {
                // A whole number is brought to the target's scale: 7 becomes 700 for scale 2.
                unscaled = *whole * pow10(type.scale);
            } else {
                throw Unfit{};
            }
            put_decimal(out, row, unscaled, type.width);
            return;
        }
        case TypeId::string:
            out.assign_string(row, expect<std::string>(value));
            return;
        case TypeId::uuid: {
            const auto parsed = parse_uuid(expect<std::string>(value));
            // Unlike in write_column, a bad text is an Unfit here, because write_chunk catches it
            // and adds the column name.
            if (!parsed) throw Unfit{};
            out.data<duckdb_hugeint>()[row] = *parsed;
            return;
        }
        case TypeId::bytes: {
            const std::string& raw = expect<Bytes>(value).data;
            out.assign_blob(row, std::as_bytes(std::span<const char>(raw.data(), raw.size())));
            return;
        }
        case TypeId::date:
            out.data<std::int32_t>()[row] = expect<util::Date>(value).days;
            return;
        case TypeId::time:
            out.data<std::int64_t>()[row] = expect<util::Time>(value).micros;
            return;
        case TypeId::datetime: {
            const Timestamp& v = expect<Timestamp>(value);
            // A time with an offset is not written as one without, nor the other way round, since
            // either would mean guessing a zone.
            if (v.value.utc_offset.has_value() != type.aware) throw Unfit{};
            // Takes the offset off to get UTC: 12:00 at +03:00, an offset of 10,800 seconds, is
            // stored as 09:00. Without an offset nothing is taken off.
            const Int128 micros = Int128{v.value.micros} - Int128{v.value.utc_offset.value_or(0)} *
                                                               util::k_micros_per_second;
            // Aware times stay in microseconds, whatever unit the type names, because their DuckDB
            // type has no other. For naive nanoseconds the count is multiplied by 1000 and the
            // extra nanoseconds are added. That can pass the 64-bit range, so it is computed in
            // 128 bits and checked by put_whole.
            const Int128 stored = type.aware || type.unit == TimeUnit::micro ? micros
                                  : type.unit == TimeUnit::nano
                                      ? micros * 1000 + v.nanos
                                      : micros / (nanos_per_unit(type.unit) / 1000);
            return put_whole<std::int64_t>(out, row, stored);
        }
        case TypeId::interval: {
            const Interval& v = expect<Interval>(value);
            out.data<duckdb_interval>()[row] = duckdb_interval{v.months, v.days, v.micros};
            return;
        }
        case TypeId::list: {
            if (type.children.empty()) break;
            const List& list = expect<List>(value);
            // The elements are reserved before the child vector is fetched and filled, since
            // growing the list can move the child's data.
            const idx_t first = append_elements(out, row, list.items.size());
            duck::Vector elements = out.list_child();
            for (std::size_t i = 0; i < list.items.size(); ++i) {
                put_value(elements, first + i, list.items[i], type.children[0].type);
            }
            return;
        }
        case TypeId::map: {
            if (type.children.size() != 2) break;
            const Map& map = expect<Map>(value);
            const idx_t first = append_elements(out, row, map.items.size());
            // Keys and values are written straight into the two member vectors of the pair, at the
            // same position, which is what joins them.
            duck::Vector pairs = out.list_child();
            duck::Vector keys = pairs.struct_child(0);
            duck::Vector values = pairs.struct_child(1);
            for (std::size_t i = 0; i < map.items.size(); ++i) {
                if (map.items[i].key.is_null()) throw Unfit{};  // a map's keys are never null
                put_value(keys, first + i, map.items[i].key, type.children[0].type);
                put_value(values, first + i, map.items[i].value, type.children[1].type);
            }
            return;
        }
        case TypeId::structure: {
            if (type.children.empty()) break;
            const Dict& dict = expect<Dict>(value);
            // Counts the items that found a member. The members are walked in the type's order, so
            // the order of the keys in the value does not matter.
            std::size_t placed = 0;
            for (std::size_t i = 0; i < type.children.size(); ++i) {
                const Field& member = type.children[i];
                const auto found =
                    std::find_if(dict.items.begin(), dict.items.end(),
                                 [&](const DictItem& item) { return item.key == member.name; });
                duck::Vector slot = out.struct_child(i);
                if (found == dict.items.end()) {
                    // A member that the value lacks becomes null and is not an error.
                    put_null(slot, row, member.type);
                } else {
                    put_value(slot, row, found->value, member.type);
                    ++placed;
                }
            }
            // An item left over makes the counts differ: keys a, b and c for a structure of a and
            // b place 2 of 3. A repeated key has the same effect, as the search finds its first
            // item.
            if (placed != dict.items.size())
                throw Unfit{};  // a key the structure has no member for
            return;
        }
        default:
            // object (integers are written above)
            break;
    }
    // JSON: any value as its JSON text.
    out.assign_string(row, json_text(value));
}

// Writes rows of `column` into `out`, a vector of type `target`, converting every value.
void write_converted(const Column& column, const DataType& target, std::size_t begin,
                     std::size_t count, duck::Vector out) {
    // Few conversions are known: spans to int64, 128-bit integers to decimals, and nested values
    // to whatever put_value can write. Any other source type throws Unfit at its first row that is
    // not null, so a column of nulls passes for every target.
    const TypeId id = column.type().id;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t row = begin + i;
        // The vector's row is i and the column's row is begin + i; the null goes to the former.
        if (id == TypeId::null || !column.is_valid(row)) {
            put_null(out, i, target);
            continue;
        }
        switch (id) {
            case TypeId::interval:
                if (target.id != TypeId::int64) throw Unfit{};
                out.data<std::int64_t>()[i] = interval_micros(column.data<Interval>()[row]);
                break;
            case TypeId::int128:
                if (target.id != TypeId::decimal) throw Unfit{};
                put_decimal(out, i, within_width(column.data<Int128>()[row], target.width),
                            target.width);
                break;
            case TypeId::uint128:
                if (target.id != TypeId::decimal) throw Unfit{};
                put_decimal(out, i, unsigned_within_width(column.data<Int128>()[row], target.width),
                            target.width);
                break;
            default:
                if (!is_nested(id)) throw Unfit{};
                // Nested rows are boxed, so the general writer for boxed values takes over from
                // here.
                put_value(out, i, column.nested(row), target);
                break;
        }
    }
}

// A type and what it becomes in a file, member by member.
DataType file_type(DataType type) {
    // A span becomes an int64 of microseconds and a 128-bit integer a decimal of 38 digits, the
    // widest DuckDB has. The rule reaches into nested types, so a list of spans becomes a list of
    // int64. The type is taken by value and changed in place.
    switch (type.id) {
        case TypeId::interval:
            return make_type(TypeId::int64);
        case TypeId::int128:
        case TypeId::uint128:
            return make_decimal(38, 0);
        default:
            for (Field& child : type.children) child.type = file_type(std::move(child.type));
            return type;
    }
}

}  // namespace

// Writes the batch with its columns' own types as targets, so plain columns are copied without
// conversion.
void write_chunk(const Batch& batch, std::size_t begin, std::size_t count, duck::DataChunk& chunk) {
    std::vector<DataType> types;
    types.reserve(batch.num_columns());
    for (const Column& column : batch.columns()) types.push_back(column.type());
    write_chunk(batch, types, begin, count, chunk);
}

// Writes rows [begin, begin + count) into the chunk from its row 0 on, replacing what it held.
// There must be a target for each column, and the chunk's vectors must have the types that
// table_type_of gives for the targets. `count` must not exceed the chunk's capacity. When it
// throws, the chunk is partly written and its size is not set.
void write_chunk(const Batch& batch, std::span<const DataType> targets, std::size_t begin,
                 std::size_t count, duck::DataChunk& chunk) {
    chunk.reset();
    for (std::size_t c = 0; c < batch.num_columns(); ++c) {
        const Column& column = batch.column(c);
        // Nested values of known members are written member by member, as any other target.
        const bool typed_nested = is_nested(targets[c].id) && !targets[c].children.empty();
        // The plain copy is for equal types, where the vector has the same layout as the column.
        // Nested types with known members are left out even when equal, since that copy would
        // write JSON text where the vector holds real members.
        if (column.type() == targets[c] && !typed_nested) {
            write_column(column, begin, count, chunk.vector(c));
            continue;
        }
        try {
            write_converted(column, targets[c], begin, count, chunk.vector(c));
        } catch (const Unfit&) {
            // Unfit carries no details, and this is the level that knows the column's name and its
            // target.
            throw DataError("a value of the column " + batch.schema()[c].name +
                            " does not fit the type " + type_sql(table_type_of(targets[c])) +
                            " that the column takes");
        }
    }
    // Set last, when all columns have their rows.
    chunk.set_size(count);
}

// The same rule as file_duck_type, applied to the program's own types. The two have to change
// together, or the values converted for one would not match the types answered by the other.
DataType file_type_of(const DataType& type) { return file_type(type); }

// Answers the type that a file gets in place of `type`, or nullopt when nothing changes. The empty
// answer is what lets nested types find out whether any member is affected, and lets
// write_file_vector share the data of members that are not. A UNION is not looked into and counts
// as unchanged.
std::optional<duck::LogicalType> file_duck_type(const duck::LogicalType& type) {
    switch (type.id()) {
        case DUCKDB_TYPE_INTERVAL:
            return duck::LogicalType(DUCKDB_TYPE_BIGINT);
        case DUCKDB_TYPE_HUGEINT:
        case DUCKDB_TYPE_UHUGEINT:
            return duck::LogicalType::decimal(38, 0);
        // Nested types change where a member does.
        case DUCKDB_TYPE_LIST:
            // A list of HUGEINT becomes a list of DECIMAL(38,0); a list of VARCHAR gives nullopt.
            if (auto child = file_duck_type(type.list_child())) {
                return duck::LogicalType::list(*child);
            }
            return std::nullopt;
        case DUCKDB_TYPE_ARRAY:
            if (auto child = file_duck_type(type.array_child())) {
                // The length is carried over, so the elements keep their positions and can be
                // converted one for one.
                return duck::LogicalType::array(*child, type.array_size());
            }
            return std::nullopt;
        case DUCKDB_TYPE_MAP: {
            const duck::LogicalType key = type.map_key();
            const duck::LogicalType value = type.map_value();
            std::optional<duck::LogicalType> file_key = file_duck_type(key);
            std::optional<duck::LogicalType> file_value = file_duck_type(value);
            if (!file_key && !file_value) return std::nullopt;
            // When one side alone changes, the other keeps its own type, as a new map needs both.
            return duck::LogicalType::map(file_key ? *file_key : key,
                                          file_value ? *file_value : value);
        }
        case DUCKDB_TYPE_STRUCT: {
            std::vector<duck::LogicalType> types;  // the members below refer to them
            std::vector<std::string> names;
            bool changed = false;
            for (idx_t i = 0; i < type.struct_size(); ++i) {
                duck::LogicalType member = type.struct_member_type(i);
                std::optional<duck::LogicalType> file_member = file_duck_type(member);
                // All members are gathered even before a change is found, because a new structure
                // has to name the unchanged ones too.
                changed = changed || file_member.has_value();
                types.push_back(file_member ? std::move(*file_member) : std::move(member));
                names.push_back(type.struct_member_name(i));
            }
            if (!changed) return std::nullopt;
            std::vector<duck::StructMember> members;
            // Built after the loop, when `types` and `names` no longer grow; growing would move
            // the elements that the members refer to.
            for (std::size_t i = 0; i < types.size(); ++i) members.push_back({names[i], types[i]});
            return duck::LogicalType::structure(members);
        }
        default:
            return std::nullopt;
    }
}

namespace {

// The values of a vector whose type file_duck_type changes, into `out` of the type it answers:
// spans and 128-bit integers converted, nested vectors member by member (a member that stays as
// it is shares the input's data).
void write_file_vector(const duck::Vector& in, idx_t count, duck::Vector out) {
    // Picks the conversion from the input's type and trusts `out` to have the type that
    // file_duck_type answers for it. Lists, arrays and structures first carry over their own nulls
    // and then convert their children; the loop at the end handles single values.
    const duck::LogicalType type = in.type();
    const duckdb_type id = type.id();
    const duck::Validity validity = in.validity();
    switch (id) {
        case DUCKDB_TYPE_LIST:
        case DUCKDB_TYPE_MAP: {
            const auto* entries = in.data<duckdb_list_entry>();
            auto* written = out.data<duckdb_list_entry>();
            for (idx_t row = 0; row < count; ++row) {
                if (validity.is_valid(row)) {
                    // Entries are copied unchanged, because the child is converted as a whole with
                    // each element staying at its position, so the old offsets still hold.
                    written[row] = entries[row];
                } else {
                    written[row] = duckdb_list_entry{0, 0};
                    out.set_null(row);
                }
            }
            const idx_t elements = in.list_size();
            // The child has its own length: two rows with lists of three and four elements have
            // seven. Room for them is made before the child is written, and the size is set
            // afterwards.
            out.list_reserve(elements);
            write_file_vector(in.list_child(), elements, out.list_child());
            out.list_set_size(elements);
            return;
        }
        case DUCKDB_TYPE_ARRAY:
            for (idx_t row = 0; row < count; ++row) {
                if (!validity.is_valid(row)) out.set_null(row);
            }
            // An array's child has a fixed number of slots for each row, those of null rows
            // included: ten rows of three elements make 30.
            write_file_vector(in.array_child(), count * type.array_size(), out.array_child());
            return;
        case DUCKDB_TYPE_STRUCT:
            for (idx_t row = 0; row < count; ++row) {
                if (!validity.is_valid(row)) out.set_null(row);
            }
            for (idx_t i = 0; i < type.struct_size(); ++i) {
                const duck::Vector member = in.struct_child(i);
                // Members that do not change are not handed to this function, which has no
                // conversion for them; the output refers to the input's vector and nothing is
                // copied.
                if (file_duck_type(type.struct_member_type(i))) {
                    write_file_vector(member, count, out.struct_child(i));
                } else {
                    duckdb_vector_reference_vector(out.struct_child(i).handle(), member.handle());
                }
            }
            return;
        default:
            break;
    }
    // Reached for types without children. The null check comes before the read, so that a
    // meaningless slot is not converted and cannot throw.
    for (idx_t row = 0; row < count; ++row) {
        if (!validity.is_valid(row)) {
            out.set_null(row);
            continue;
        }
        switch (id) {
            case DUCKDB_TYPE_INTERVAL: {
                const auto v = in.data<duckdb_interval>()[row];
                out.data<std::int64_t>()[row] =
                    interval_micros(Interval{v.months, v.days, v.micros});
                break;
            }
            case DUCKDB_TYPE_HUGEINT:
                // A HUGEINT can have 39 digits, one more than the decimal holds; from 10^38 on
                // this throws Unfit.
                put_decimal(out, row, from_hugeint(in.data<duckdb_hugeint>()[row]), 38);
                break;
            case DUCKDB_TYPE_UHUGEINT: {
                const auto v = in.data<duckdb_uhugeint>()[row];
                const Int128 bits =
                    static_cast<Int128>((static_cast<unsigned __int128>(v.upper) << 64) | v.lower);
                // The sign bit is tested first: from 2^127 on the bits would look negative and
                // could pass the digit check as a wrong number.
                put_decimal(out, row, unsigned_within_width(bits, 38), 38);
                break;
            }
            default:
                // A type that file_duck_type leaves alone has no conversion here.
                throw Unfit{};
        }
    }
}

// The file type of the first span or 128-bit integer in `type`, for messages.
std::string file_leaf_text(const duck::LogicalType& type) {
    // Goes down the type along the members that change, in the order in which they are declared,
    // until it meets a single value.
    switch (type.id()) {
        case DUCKDB_TYPE_INTERVAL:
            return "BIGINT";
        case DUCKDB_TYPE_LIST:
            return file_leaf_text(type.list_child());
        case DUCKDB_TYPE_ARRAY:
            return file_leaf_text(type.array_child());
        case DUCKDB_TYPE_MAP: {
            // The key is preferred when both sides change; the value side is taken when the key
            // stays as it is.
            const duck::LogicalType key = type.map_key();
            return file_duck_type(key) ? file_leaf_text(key) : file_leaf_text(type.map_value());
        }
        case DUCKDB_TYPE_STRUCT:
            for (idx_t i = 0; i < type.struct_size(); ++i) {
                const duck::LogicalType member = type.struct_member_type(i);
                if (file_duck_type(member)) return file_leaf_text(member);
            }
            return "";
        default:
            // Callers go down only into types that change, so apart from the cases above what is
            // left is one of the two 128-bit integers.
            return "DECIMAL(38,0)";
    }
}

}  // namespace

// Converts the first `count` rows of `in` into `out`, which must have the type that file_duck_type
// answers for the input's; a plain type for which it answers nullopt is refused as soon as a row
// is not null. `column` serves the error message. After an error the rows written so far stay in
// `out`.
void write_file_values(const duck::Vector& in, std::size_t count, duck::Vector out,
                       const std::string& column) {
    try {
        write_file_vector(in, count, out);
    } catch (const Unfit&) {
        throw DataError("a value of the column " + column + " does not fit the type " +
                        file_leaf_text(in.type()) + " that the column takes");
    }
}

}  // namespace vexa::data
