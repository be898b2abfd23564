#pragma once
// PostgreSQL values as the service's data frames receive them: one decoder per result column,
// chosen by the column's type oid, that turns the server's bytes (binary or text format) into
// the value the frame's column is typed by. The values are those the frames have always had:
// integers, floats, Decimal for numeric (NaN and the infinities as none), dates, times and
// date-times (the infinities as the smallest and largest ones), timedelta for interval (a month
// counts 30 days, a year 365), JSON documents as lists and mappings, arrays as lists, uuid and
// every type without a decoder of its own as text.
//
// Binary results are faster for both sides; only texts can be read for every type, so a result
// is asked for in binary only when each of its columns has a binary decoder (binary_readable).
// Decoders are plain values; use each from one thread at a time.

#include <cstdint>
#include <string_view>
#include <vector>

#include "data/batch_builder.hpp"
#include "data/value.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines::pg {

using Oid = std::uint32_t;

//! A value the frames cannot hold (a date before year 1), or bytes that do not fit their type.
class DataError : public util::Error {
  public:
    using Error::Error;
};

enum class Format : int { text = 0, binary = 1 };

//! Whether a column of type `oid` is decoded from binary results.
[[nodiscard]] bool binary_readable(Oid oid);

//! The frame type that the decoded values of a column of type `oid` make, for a result without
//! rows; `typmod` is the column's type modifier (a numeric's scale), -1 when it has none.
//! JSON documents are `object` (their values may be of any kind), arrays lists.
[[nodiscard]] data::DataType frame_type(Oid oid, int typmod);

//! Appends the value of one field of type `oid`, in `format`, to `column`. Throws DataError.
void decode(data::ColumnBuilder& column, Oid oid, Format format, std::string_view bytes);
//! The same value, boxed (array elements, tests).
[[nodiscard]] data::Value decode_value(Oid oid, Format format, std::string_view bytes);

}  // namespace vexa::sqlengines::pg
