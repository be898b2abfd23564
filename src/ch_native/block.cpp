#include "ch_native/block.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace vexa::ch_native {

namespace {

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
            default:
                throw ProtocolError("the server sent a block with an unknown field in its info");
        }
    }
}

// Notes where `rows` values of `type` lie and moves the reader past them.
ColumnSpan read_column(WireReader& reader, const ColumnType& type, std::size_t rows) {
    ColumnSpan span;
    span.rows = rows;
    span.offset = reader.marked_size();
    switch (type.kind) {
        case TypeKind::string: {
            // Reserved by what a value takes at least, so a claimed count reserves no more than
            // the bytes that came.
            span.strings.reserve(std::min<std::size_t>(rows, 1u << 16));
            for (std::size_t row = 0; row < rows; ++row) {
                const std::size_t size = reader.length("a String value", k_max_buffer);
                (void)reader.need(size);
                span.strings.emplace_back(static_cast<std::uint32_t>(reader.marked_size()),
                                          static_cast<std::uint32_t>(size));
                reader.skip(size);
            }
            return span;
        }
        case TypeKind::nullable:
            (void)reader.need(rows);
            reader.skip(rows);
            span.nested = std::make_unique<ColumnSpan>(read_column(reader, *type.nested, rows));
            return span;
        case TypeKind::array: {
            const std::size_t bytes = rows * sizeof(std::uint64_t);
            const std::byte* offsets = reader.need(bytes).data();
            std::uint64_t previous = 0;
            for (std::size_t row = 0; row < rows; ++row) {
                std::uint64_t end = 0;
                std::memcpy(&end, offsets + row * sizeof end, sizeof end);
                if (end < previous || end > k_max_rows) {
                    throw ProtocolError(
                        "the server sent an Array column whose offsets are out of "
                        "order or beyond " +
                        std::to_string(k_max_rows) + " elements");
                }
                previous = end;
            }
            reader.skip(bytes);
            span.nested = std::make_unique<ColumnSpan>(
                read_column(reader, *type.nested, static_cast<std::size_t>(previous)));
            return span;
        }
        default: {
            const std::size_t width = type.width();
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
    reader.mark();
    read_block_info(reader);
    const std::uint64_t columns = reader.varint();
    const std::uint64_t rows = reader.varint();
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
        if (block.rows > 0) {
            block.columns.push_back(read_column(reader, block.types.back(), block.rows));
        }
    }
    block.bytes = reader.take_marked();
    return block;
}

}  // namespace vexa::ch_native
