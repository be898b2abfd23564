#pragma once
// The values of the Execute road and the two tables it reshapes them in.
//
// A Cell is one value of a backend's result: text, integer, float, boolean, timestamp, or one of
// three distinct missing kinds, none, a missing float (NaN) and a missing timestamp (NaT), each
// with its own text ("None", "nan", "NaT"). A Frame is a backend's flat result as named columns
// of cells, each column of one kind; a Grid is the shaped answer: column labels (the tuples of
// Axis0), row labels (Axis1), each label one cell per level, and the cells in one flat array,
// row after row.
//
// Plain movable values; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/batch.hpp"
#include "data/value.hpp"

namespace vexa::xmla {

//! The missing timestamp.
struct MissingTime {
    friend bool operator==(MissingTime, MissingTime) = default;
};

//! None, text, integer, float (NaN: the missing float), boolean, timestamp, missing timestamp.
using Cell = std::variant<std::monostate, std::string, std::int64_t, double, bool, data::Timestamp,
                          MissingTime>;

//! None, NaN or NaT.
[[nodiscard]] bool is_missing(const Cell& cell);
//! None or NaN: the cells an MDDataSet writes no Value for.
[[nodiscard]] bool is_empty_value(const Cell& cell);
//! The text form: a text as it is; integers in decimal; floats in the shortest form that reads
//! back (768.0, 1e-05, 1e+16, nan, inf); True/False; a timestamp as "2024-01-05 10:00:00" with
//! its fraction and offset when it has them; "None"; "NaT".
void append_cell_text(std::string& out, const Cell& cell);
[[nodiscard]] std::string cell_text(const Cell& cell);
//! A boxed value as a cell: integers (those beyond int64 as floats), floats, booleans, texts and
//! date-times as themselves, none as none; other kinds (decimals, dates, times, spans, nested
//! values) as their text forms.
[[nodiscard]] Cell cell_of(const data::Value& value);

//! The kind of a frame column, as a data frame's column types would tell it.
enum class ColumnKind { integer, real, boolean, timestamp, other };

struct FrameColumn {
    std::string name;
    ColumnKind kind = ColumnKind::other;
    std::vector<Cell> cells;
};

//! Named columns of one length; rows are numbered from 0.
struct Frame {
    std::vector<FrameColumn> columns;
    std::size_t rows = 0;

    //! The first column called `name`, or null.
    [[nodiscard]] const FrameColumn* find(std::string_view name) const;
    //! Appends a column (its cells must number `rows`).
    void add(std::string name, ColumnKind kind, std::vector<Cell> cells);
};

//! A batch as a frame, its types read as a data frame reads a result's: integers with a missing
//! value become floats (NaN), a boolean column with a missing value holds mixed values (none),
//! date-times miss as NaT, texts and other kinds as none.
[[nodiscard]] Frame frame_of(const data::Batch& batch);

//! One label: one cell per level.
using Label = std::vector<Cell>;

struct Grid {
    std::vector<Label> column_labels;
    std::vector<Label> row_labels;
    //! row_labels.size() * column_labels.size() cells: row r, column c at r * C + c.
    std::vector<Cell> cells;

    [[nodiscard]] const Cell& at(std::size_t row, std::size_t column) const {
        return cells[row * column_labels.size() + column];
    }
};

}  // namespace vexa::xmla
