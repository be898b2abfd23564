#pragma once
// Blocks of ClickHouse's native format as the server sends them in Data packets, without
// compression: block info, column and row counts, and per column its name, its type text and
// its values, column after column (the state prefix of its type first: a LowCardinality's
// version). Below the revision that brings custom serializations (54454) a column carries no
// serialization kinds, so a block is the block info followed by what a Native file holds.
// read_block() checks the frame and every length while it reads (counts and sizes against their
// caps, array offsets against each other) and notes where each column's values lie; append_values()
// then turns a range of rows into values of the result model (block_values.cpp). A block that reads
// without error can be decoded without reading past its bytes.
//
// A Block is a plain movable value, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ch_native/types.hpp"
#include "ch_native/wire.hpp"
#include "util/time_zone.hpp"

namespace vexa::data {
class ColumnBuilder;
}

namespace vexa::ch_native {

//! The most columns a block may have.
inline constexpr std::size_t k_max_columns = 1u << 16;
//! The most rows a block may have, elements of its arrays included.
inline constexpr std::size_t k_max_rows = 1u << 30;

struct ColumnSpan;

//! One part of a LowCardinality column: `rows` indexes of `index_width` bytes at `offset`, into
//! the dictionary of this part.
struct DictionaryPart {
    std::size_t rows = 0;
    std::size_t index_width = 1;
    std::size_t offset = 0;
    std::unique_ptr<ColumnSpan> keys;
};

//! Where one column's values lie in its block's bytes (offsets from the block's base).
struct ColumnSpan {
    std::size_t rows = 0;
    //! Fixed width: the values; nullable: the null map; array, map and nested: the end offsets.
    std::size_t offset = 0;
    //! string: offset and length of each value.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> strings;
    //! nullable: the values; array: the elements.
    std::unique_ptr<ColumnSpan> nested;
    //! tuple: each element's values; map: the keys and the values; nested: each element's
    //! values (as many as the offsets end at).
    std::vector<ColumnSpan> children;
    //! low_cardinality: the parts, in row order.
    std::vector<DictionaryPart> parts;
};

struct Block {
    std::vector<std::string> names;
    std::vector<ColumnType> types;
    std::size_t rows = 0;
    MarkedBytes bytes;
    //! Empty for a block without rows (the header the server sends first).
    std::vector<ColumnSpan> columns;
};

//! Reads one block from `reader`, which stands at its block info. Throws ProtocolError for a
//! frame or a length that breaks the protocol or passes a cap, data::DataError for a column type
//! that is not supported (naming it), and what the source throws.
[[nodiscard]] Block read_block(WireReader& reader);

//! What decoding needs besides the bytes: the zones in which DateTime values are shown. The
//! server's zone is the default of a DateTime without a zone of its own.
class DecodeContext {
  public:
    explicit DecodeContext(std::string server_zone) : server_zone_(std::move(server_zone)) {}
    //! The zone of a DateTime column of type `type`. Throws data::DataError for a zone the tz
    //! database does not know.
    util::TimeZone& zone_of(const ColumnType& type);

  private:
    std::string server_zone_;
    std::map<std::string, util::TimeZone, std::less<>> zones_;
};

//! Appends rows [begin, begin + count) of column `index` of `block` to `out`, as the Python
//! client of ClickHouse hands them out: integers (those of 128 and 256 bits exactly while they
//! fit 128 bits with a sign), floats, exact
//! decimals, booleans, texts (bytes for a value that is no UTF-8; a FixedString without its
//! trailing zero bytes), dates, DateTime and DateTime64 as the wall-clock date-time of their
//! zone (to the microsecond, rounded half to even), enum values by name, UUIDs and IP addresses
//! as text, Interval counts as integers, lists for arrays, tuples and Nested rows, mappings for
//! maps (keys as text; a repeated key keeps its first place and its last value), the values of a
//! LowCardinality's dictionary, and nulls. Throws data::DataError for an enum code the type does
//! not name, a zone that is not known, and a value beyond what the result holds (an integer
//! beyond 128 bits, a decimal beyond 38 digits), naming it.
void append_values(const Block& block, std::size_t index, std::size_t begin, std::size_t count,
                   data::ColumnBuilder& out, DecodeContext& context);

}  // namespace vexa::ch_native
