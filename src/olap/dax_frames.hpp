#pragma once
// The answers of the Visiology formula engine as frames. An answer holds one result per
// statement of the request, each a list of columns (`cols[].field`) and of rows (`values`, the
// cells in the order of the columns). A result becomes a frame whose columns are typed as a
// data frame types the JSON values it is built from: integers stay integers; integers with a
// float or a null become floats (a null is NaN); booleans stay booleans; anything else (texts,
// a mix of kinds) keeps each value as it is, a null as none. Appending frames types a column
// as a data frame's concatenation does: integers and floats give floats, any other mix keeps
// every value as it is.
//
// Plain values and functions; thread-safe.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/batch.hpp"
#include "data/value.hpp"
#include "mdxparse/records.hpp"

namespace vexa::olap {

//! A result of the formula engine.
struct DaxFrame {
    enum class Kind { integer, real, boolean, object };
    struct Column {
        std::string name;
        Kind kind = Kind::object;
        //! One per row: int64 for integer, double for real (NaN where a value is missing), bool
        //! for boolean, any value (none for null) for object.
        std::vector<data::Value> values;
    };
    std::vector<Column> columns;
    std::size_t rows = 0;

    //! The column called `name`, or null.
    [[nodiscard]] const Column* find(const std::string& name) const;
};

//! The member `name` of the JSON object `object` as a list: an empty one when it is missing or
//! null. Throws util::ValueError, naming `name` of `place`, for any other value.
[[nodiscard]] const nlohmann::ordered_json& json_list(const nlohmann::ordered_json& object,
                                                      const char* name, const std::string& place);

//! The frames of an answer's `results`, in order (none: no frame). Throws util::ValueError for an
//! answer that is no object, results that are no list, a result, column or row of another shape
//! than above, and a row whose cells do not number the columns.
[[nodiscard]] std::vector<DaxFrame> dax_frames(const nlohmann::ordered_json& answer);

//! The frame of a data query from the answers to its statements (compose_dax_query), the most
//! detailed first: the first frame's columns in their order, each later frame's rows below,
//! with "All" in the columns it lacks (a column only a later frame has is missing above it);
//! then each column of an axis item (columns, then rows; measures aside) renamed to
//! "<table>.<column>" (by column name: of two items with one column name, the later one's
//! table), and for each axis item without its members a column "<table>.<column>" of "All".
//! Throws std::invalid_argument for no frame.
[[nodiscard]] DaxFrame join_frames(std::vector<DaxFrame> frames, const mdxparse::Query& mdx_query);

//! The frame as a batch: integer, float and boolean columns as such, an object column of texts
//! and nulls as a text column, any other as values of mixed kinds.
[[nodiscard]] data::Batch to_batch(const DaxFrame& frame);

}  // namespace vexa::olap
