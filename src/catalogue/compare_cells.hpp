#pragma once
// The rows of one side of a row comparison and what is done with their cells: each row hashed
// from its typed cells in column order, and the cells of paired rows compared and written as
// text. Kept as the batches the source returned (columns of typed buffers), never as one boxed
// value per cell; a cell is boxed only when a pair of rows is compared.
//
// A hash covers, per cell, a kind tag and the value: numbers by value (1 and 1.0 alike), texts
// by their bytes, a null by the kind of its column, so equal rows with nulls in the same places
// hash equal. The position and the column names are not part of it.
//
// A SideRows belongs to one comparison; it may be read by several threads at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/batch.hpp"
#include "data/value.hpp"

namespace vexa::catalogue::compare {

//! How a column's cells compare and how its missing cells read.
enum class CellKind {
    number,    //!< a missing cell is NaN: never equal, itself included; text "nan"
    datetime,  //!< a missing cell is NaT: never equal; text "NaT"
    text,      //!< a missing cell is None: two of them are equal; text "None"
    other,     //!< as text
};

//! The kind of a column of `type`.
[[nodiscard]] CellKind cell_kind(const data::DataType& type);

//! Whether two cells are equal as loaded: numbers by value (1 equals 1.0, a decimal its
//! value), texts exactly, date-times exactly, missing cells as `kind` says.
[[nodiscard]] bool cells_equal(const data::Value& x, const data::Value& y, CellKind kind);

//! The text of a cell: texts unchanged, numbers, booleans and date-times in their ordinary
//! text form, a missing cell as `kind` says ("nan", "NaT", "None"), a NaN number "nan".
[[nodiscard]] std::string cell_text(const data::Value& value, CellKind kind);

class SideRows {
  public:
    //! The rows of `batches`, whose columns are those of the row query, in its order.
    explicit SideRows(std::vector<data::Batch> batches);

    [[nodiscard]] std::size_t size() const { return rows_; }
    [[nodiscard]] std::size_t columns() const { return columns_; }
    //! A column's kind: that of its first batch whose type is not all-null.
    [[nodiscard]] CellKind kind(std::size_t column) const { return kinds_[column]; }
    //! The cell at `row`, `column`, boxed.
    [[nodiscard]] data::Value cell(std::size_t row, std::size_t column) const;
    //! One hash per row, in row order.
    [[nodiscard]] std::vector<std::uint64_t> hashes() const;

  private:
    std::vector<data::Batch> batches_;
    std::vector<std::size_t> starts_;  // the first row of each batch
    std::vector<CellKind> kinds_;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
};

}  // namespace vexa::catalogue::compare
