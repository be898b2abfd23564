#pragma once
// Sheets of a workbook as tables: the two ways the Excel engine reads a sheet into a stream of
// batches for DuckDB, both streaming the sheet twice (once to learn its columns, once to hand
// out its rows), so that memory holds one batch and the workbook's shared texts.
//
// The typed way takes each column's type from the schema given or from the first
// `infer_rows` data rows, and fails with SheetCellError at the first later cell that its column
// cannot hold (a text in a column of numbers, a cell right of the columns found), so that
// nothing is silently lost. The lenient way reads every cell as the text the sheet shows,
// learns each column's type from all of its texts (the CSV engine's rules) and never fails on
// a cell; the engine runs it when the typed way fails.
//
// The frame of a sheet starts at its first used cell, as workbook readers of data frames have
// it: the empty rows above the first row that holds a cell and the empty columns left of the
// first column that does are no part of it, and `skip_rows`, the header and the schema's column
// indexes count from there. The first used column is learnt from the rows the first pass reads
// (those above the header, the header and the sampled rows); a later cell further left ends the
// typed way with SheetOriginError, and the engine reads the sheet again with the column learnt
// from every row (`origin_from_all_rows`); the lenient way reads every row anyway.
//
// Rows: the rows above the header (`skip_rows`) are dropped, then the header row (when there is
// one) names the columns: an empty name becomes column_<n>, a repeated one gets _duplicated_<k>,
// as in the CSV engine. Columns run from the first used column to the last column that holds a
// header or a sampled value; empty rows inside the data are rows of nulls, empty rows at the
// end are dropped. An error cell is none in a typed column and its name ("#N/A") in a text
// column. A sheet without any column gives one text column column_1 without rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/batch_stream.hpp"
#include "util/error.hpp"
#include "workbook/xlsx.hpp"

namespace vexa::sqlengines {

//! A cell that the typed way cannot put in its column: the reader's own workbook error, after
//! which the lenient way reads the workbook again.
class SheetCellError : public util::Error {
  public:
    using Error::Error;
};

//! A cell left of the first used column that the first pass found (see above).
class SheetOriginError : public util::Error {
  public:
    using Error::Error;
};

//! One column the load schema takes: frame column `index` (0 for the first used one) as `name`,
//! of `dtype` (the
//! schema's type names: int, float, string, boolean, datetime, date, duration; any other is
//! string).
struct SheetColumnChoice {
    std::string name;
    std::int64_t index = 0;
    std::string dtype;
};

struct SheetReadOptions {
    std::int64_t skip_rows = 0;
    bool has_header = true;
    //! The load schema; none: every column, named by the header, typed by the sample.
    std::optional<std::vector<SheetColumnChoice>> columns;
    //! Data rows that decide the types on the typed way; none or 0: every row.
    std::optional<std::int64_t> infer_rows = 100;
    bool lenient = false;
    //! The first used column is learnt from every row, not only from those sampled.
    bool origin_from_all_rows = false;
};

//! The rows of the sheet `sheet` of `workbook` as a record-batch stream of 2,048-row batches.
//! Reads the sheet once before it returns (its columns). Throws what the workbook reader
//! throws; the stream's next() throws that too, and SheetCellError on the typed way. The
//! batches are made on a thread of the stream's own, a little ahead of next(); `workbook` may
//! be used meanwhile for other sheets, and the stream's end stops that thread.
[[nodiscard]] std::unique_ptr<data::BatchStream> read_sheet_table(
    std::shared_ptr<workbook::Workbook> workbook, const std::string& sheet,
    const SheetReadOptions& options);

}  // namespace vexa::sqlengines
