/*
 * Walks one block of column data sent by the server, checks its counts, offsets and indexes, and
 * records where the values lie instead of decoding them. read_block marks the reader first and
 * takes the marked bytes last, so the offsets in the spans are positions within block.bytes. For
 * each column it reads the name and type and, if there are rows, the state prefixes and then the
 * values, both by recursion along the type. The stream is strictly sequential: each helper has to
 * consume exactly its own bytes, or everything after it is misread. Input that breaks a check ends
 * in a ProtocolError and no block.
 */
#include "ch_native/block.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vexa::ch_native {

namespace {

// The info is a run of numbered fields closed by 0. The values are read only to move past them.
void read_block_info(WireReader& reader) {
    while (true) {
        switch (reader.varint()) {
            case 0:
                return;
            case 1:
                (void)reader.u8();  // is_overflows
                break;
            case 2:
                (void)reader.load<std::int32_t>();  // bucket_num
                break;
            // The length of an unknown field cannot be told, so there is no way to skip it and go
            // on.
            default:
                throw ProtocolError("the server sent a block with an unknown field in its info");
        }
    }
}

// LowCardinality's serialization versions: only the one of shared dictionaries with additional
// keys exists.
constexpr std::uint64_t k_dictionary_version = 1;
// The bits of a LowCardinality part's index type.
constexpr std::uint64_t k_index_width_bits = 0xFF;
constexpr std::uint64_t k_needs_global_dictionary = 1u << 8;
constexpr std::uint64_t k_has_additional_keys = 1u << 9;

// Reads the state prefix of a column of `type`, which stands before its values: the version of
// each LowCardinality in it, in the order of the type's text.
void read_prefix(WireReader& reader, const ColumnType& type) {
    // A separate walk is needed because all prefixes come before the first value: a tuple of two
    // LowCardinality columns has 16 bytes of versions ahead of its first dictionary.
    switch (type.kind) {
        case TypeKind::low_cardinality:
            if (reader.load<std::uint64_t>() != k_dictionary_version) {
                throw ProtocolError("the server sent a " + type.text +
                                    " column of an unknown serialization version");
            }
            return;
        case TypeKind::nullable:
        case TypeKind::array:
            read_prefix(reader, *type.nested);
            return;
        case TypeKind::tuple:
        case TypeKind::map:
        case TypeKind::nested:
            for (const ColumnType& child : type.children) read_prefix(reader, child);
            return;
        default:
            return;
    }
}

// The type of a LowCardinality's dictionary: its type without the Nullable.
const ColumnType& dictionary_type(const ColumnType& type) {
    // No null map is read for the keys of a nullable LowCardinality, so reading them as Nullable
    // would take value bytes for null flags.
    const ColumnType& inner = *type.nested;
    return inner.kind == TypeKind::nullable ? *inner.nested : inner;
}

// Declared ahead because read_dictionary_parts and read_column call each other.
ColumnSpan read_column(WireReader& reader, const ColumnType& type, std::size_t rows);

// End offsets of `rows` arrays, checked to grow and to stay within the cap; answers the last.
std::size_t read_offsets(WireReader& reader, const ColumnType& type, std::size_t rows) {
    const std::size_t bytes = rows * sizeof(std::uint64_t);
    const std::byte* offsets = reader.need(bytes).data();
    std::uint64_t previous = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        std::uint64_t end = 0;
        std::memcpy(&end, offsets + row * sizeof end, sizeof end);
        // Equal neighbours are allowed and mean an empty array. Offsets 2, 2, 5 describe arrays of
        // 2, 0 and 3 elements, and the answer 5 is the row count of the nested column. No rows
        // give 0.
        if (end < previous || end > k_max_rows) {
            throw ProtocolError("the server sent a column " + type.text +
                                " whose offsets are out of order or beyond " +
                                std::to_string(k_max_rows) + " elements");
        }
        previous = end;
    }
    reader.skip(bytes);
    return static_cast<std::size_t>(previous);
}

// The parts of a LowCardinality column of `rows` rows: each an index type, the part's own
// dictionary and its indexes, until the rows are told. A part that names a dictionary shared
// across blocks is refused: servers send none to their clients.
void read_dictionary_parts(WireReader& reader, const ColumnType& type, std::size_t rows,
                           ColumnSpan& span) {
    std::size_t told = 0;
    // Zero rows, as inside arrays that are all empty, read no part at all.
    while (told < rows) {
        const auto index_type = reader.load<std::uint64_t>();
        // A width code above 3 is refused because an index has to fit the 8 bytes of the uint64_t
        // it is copied into below.
        if ((index_type & k_needs_global_dictionary) != 0 ||
            (index_type & k_has_additional_keys) == 0 || (index_type & k_index_width_bits) > 3) {
            throw ProtocolError("the server sent a " + type.text +
                                " column with a dictionary of a kind this client does not read");
        }
        DictionaryPart part;
        // Codes 0 to 3 give 1, 2, 4 and 8 bytes. An index type of 0x201 has the additional-keys
        // bit set and code 1, so its indexes take 2 bytes each.
        part.index_width = std::size_t{1} << (index_type & k_index_width_bits);
        const auto keys = reader.load<std::uint64_t>();
        if (keys == 0 || keys > k_max_rows) {
            throw ProtocolError("the server sent a " + type.text + " column with a dictionary of " +
                                std::to_string(keys) + " values");
        }
        part.keys = std::make_unique<ColumnSpan>(
            read_column(reader, dictionary_type(type), static_cast<std::size_t>(keys)));
        const auto part_rows = reader.load<std::uint64_t>();
        // An empty part would let the loop run on without progress. Comparing with rows - told
        // cannot wrap, since told < rows here: with 5 rows and 3 told, a part may hold at most 2.
        if (part_rows == 0 || part_rows > rows - told) {
            throw ProtocolError("the server sent a " + type.text + " column whose parts have " +
                                "more rows than its block");
        }
        part.rows = static_cast<std::size_t>(part_rows);
        // Taken after the keys and the row count are consumed, so it points at the first index.
        part.offset = reader.marked_size();
        const std::byte* indexes = reader.need(part.rows * part.index_width).data();
        for (std::size_t i = 0; i < part.rows; ++i) {
            std::uint64_t index = 0;
            // index starts at zero each round because the copy fills only index_width of its
            // bytes.
            std::memcpy(&index, indexes + i * part.index_width, part.index_width);
            // Checked once here, so that later lookups in part.keys by these indexes stay in
            // range.
            if (index >= keys) {
                throw ProtocolError("the server sent a " + type.text +
                                    " column with an index beyond its dictionary");
            }
        }
        reader.skip(part.rows * part.index_width);
        told += part.rows;
        span.parts.push_back(std::move(part));
    }
}

// Notes where `rows` values of `type` lie and moves the reader past them.
ColumnSpan read_column(WireReader& reader, const ColumnType& type, std::size_t rows) {
    // rows never exceeds k_max_rows: read_block, read_offsets and the dictionary's key count each
    // check it before it arrives here.
    ColumnSpan span;
    span.rows = rows;
    // For a Nullable this is the start of the null map, and for arrays, maps and nested columns
    // the start of the offsets; the values behind them have spans of their own.
    span.offset = reader.marked_size();
    switch (type.kind) {
        case TypeKind::string: {
            // Reserved by what a value takes at least, so a claimed count reserves no more than
            // the bytes that came.
            span.strings.reserve(std::min<std::size_t>(rows, 1u << 16));
            for (std::size_t row = 0; row < rows; ++row) {
                const std::size_t size = reader.length("a String value", k_max_buffer);
                (void)reader.need(size);
                // Noted after the length is consumed and before the bytes are skipped, so the
                // entry covers the text alone. Strings vary in size, so each needs its own entry.
                span.strings.emplace_back(static_cast<std::uint32_t>(reader.marked_size()),
                                          static_cast<std::uint32_t>(size));
                reader.skip(size);
            }
            return span;
        }
        // One null flag byte per row comes first; the nested column then holds a value for every
        // row, null ones included.
        case TypeKind::nullable:
            (void)reader.need(rows);
            reader.skip(rows);
            span.nested = std::make_unique<ColumnSpan>(read_column(reader, *type.nested, rows));
            return span;
        case TypeKind::array:
            // The offsets are an argument of the inner call, so they are consumed before the
            // elements are read.
            span.nested = std::make_unique<ColumnSpan>(
                read_column(reader, *type.nested, read_offsets(reader, type, rows)));
            return span;
        case TypeKind::map:
        case TypeKind::nested: {
            // All children share one set of offsets. A map of two rows with offsets 1 and 3 has a
            // key column and then a value column, each of 3 elements.
            const std::size_t elements = read_offsets(reader, type, rows);
            for (const ColumnType& child : type.children) {
                span.children.push_back(read_column(reader, child, elements));
            }
            return span;
        }
        // A tuple has no bytes of its own; its children follow one another, each with the tuple's
        // row count.
        case TypeKind::tuple:
            for (const ColumnType& child : type.children) {
                span.children.push_back(read_column(reader, child, rows));
            }
            return span;
        case TypeKind::low_cardinality:
            read_dictionary_parts(reader, type, rows, span);
            return span;
        default: {
            const std::size_t width = type.width();
            // Dividing keeps the test itself from overflowing and shows that rows * width below
            // fits the limit; a width of 0 takes no bytes and must not be divided by.
            if (width != 0 && rows > k_max_buffer / width) {
                throw ProtocolError("a column of the server passes the " +
                                    std::to_string(k_max_buffer >> 20) + " MiB of a block");
            }
            (void)reader.need(rows * width);
            reader.skip(rows * width);
            return span;
        }
    }
}

}  // namespace

Block read_block(WireReader& reader) {
    // Has to come before the first read, since every offset in the spans counts from here.
    reader.mark();
    read_block_info(reader);
    const std::uint64_t columns = reader.varint();
    const std::uint64_t rows = reader.varint();
    // Checked before the counts drive any loop or allocation.
    if (columns > k_max_columns || rows > k_max_rows) {
        throw ProtocolError("the server sent a block of " + std::to_string(columns) +
                            " columns and " + std::to_string(rows) +
                            " rows, beyond the limits of " + std::to_string(k_max_columns) +
                            " and " + std::to_string(k_max_rows));
    }
    Block block;
    block.rows = static_cast<std::size_t>(rows);
    for (std::uint64_t column = 0; column < columns; ++column) {
        block.names.push_back(reader.string("a column name"));
        block.types.push_back(parse_type(reader.string("a column type")));
        // A block without rows still tells names and types but carries no column data, so columns
        // stays empty while names and types are filled.
        if (block.rows > 0) {
            read_prefix(reader, block.types.back());
            block.columns.push_back(read_column(reader, block.types.back(), block.rows));
        }
    }
    // Taken only after the last column, so the bytes cover everything the spans point into.
    block.bytes = reader.take_marked();
    return block;
}

}  // namespace vexa::ch_native
