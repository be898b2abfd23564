#pragma once
// Reading the rows of a batch the way each flavour hands them out, as JSON (the streamed answer)
// or as boxed values (whole results, row-by-row writers).
//
// Road::rows gives each row as the sequence of its values in column order. On it, a
// record-batch stream's batch passes through a data-frame and a two-dimensional array of one
// element type, and the flavour's coercions follow from that, decided anew for each batch:
//   - an integer column with a null in the batch holds floats (nulls are NaN);
//   - a boolean column with a null holds plain values, as columns of texts do;
//   - when every column of the batch is numeric (integers and floats, no boolean) and one holds
//     floats, or signed and unsigned 64-bit integers meet, every value is a float;
//   - when every column of the batch is a naive date-time, the values are integers of
//     nanoseconds since 1970-01-01;
//   - otherwise every column keeps its own values: 128-bit integers are decimals of scale 0
//     (written as floats), date-times stay date-times (written as ISO date-times, with their
//     offset when aware).
// Where such a float would not keep an integer's value (beyond 2^53), the integer is kept as
// it is. A data-frame stream's values keep their own kinds.
//
// Road::records gives each row as a mapping of column names to values, with no coercion; a
// record-batch stream's maps become mappings in which a repeated key keeps its last value
// (keys shown as texts), and its 128-bit integers are decimals of scale 0.
//
// JSON forms of the values: those of write_json in data/value.hpp. Everything here reads the
// batch only, so several threads may write parts of one batch at once.

#include <cstddef>
#include <vector>

#include "data/batch.hpp"
#include "data/types.hpp"
#include "data/value.hpp"

namespace vexa::util {
class JsonWriter;
}

namespace vexa::data {

enum class Road : std::uint8_t { rows, records };

//! How the values of each column of one batch are handed out on one road.
class RowPlan {
  public:
    //! The plan for `batch`, which must outlive it.
    RowPlan(const Batch& batch, Flavour flavour, Road road = Road::rows);

    const Batch& batch() const { return *batch_; }

    //! Writes rows [begin, end) as JSON arrays through `out`, which separates them by commas
    //! as the values of a sequence (rows [0, 2) of two columns give [1,"a"],[2,"b"]).
    void write_json(util::JsonWriter& out, std::size_t begin, std::size_t end) const;

    //! Writes rows [begin, end) as JSON objects through `out`, comma-separated like write_json:
    //! one member per column name, in column order; a name that repeats keeps the place of its
    //! first column and the value of its last, as a mapping of the names holds them.
    void write_json_records(util::JsonWriter& out, std::size_t begin, std::size_t end) const;

    //! The value of `column` at `row` as the road hands it out.
    Value value(std::size_t column, std::size_t row) const;
    //! The values of one row, in column order.
    std::vector<Value> row(std::size_t row) const;

    //! How one column's values are handed out (for the plan's tests).
    enum class Cell : std::uint8_t {
        null,  // the type null: no values
        boolean,
        int64,
        int64_as_float,  // an integer column read as floats
        uint64,
        uint64_as_float,
        int128,  // the exact integer
        uint128,
        int128_decimal,  // a decimal of scale 0
        uint128_decimal,
        float64,
        float64_nan,  // floats whose nulls are NaN
        decimal,
        text,
        bytes,
        date,
        time,
        datetime,
        datetime_nanos,  // integers of nanoseconds since 1970-01-01
        interval,
        nested,
        map_records,  // a map as a mapping, the last value of a repeated key kept
    };
    Cell cell(std::size_t column) const { return cells_[column]; }

  private:
    void write_cell(util::JsonWriter& out, std::size_t column, std::size_t row) const;

    const Batch* batch_;
    std::vector<Cell> cells_;
};

}  // namespace vexa::data
