#pragma once
// Result files as Excel workbooks, written with libxlsxwriter in its constant-memory mode: each
// row goes to the library's temporary file as soon as the next one begins, and the workbook is
// put together at `path` only when every row is in, so a failure leaves no workbook there.
//
// Sheet1 holds the column names in its first row and then one row per result row, read with the
// rows road of data/rows.hpp (so a record-batch stream's coercions apply). A result longer than
// a sheet goes on in Sheet2, Sheet3... each starting again with the column names, so that no row
// is lost. Cells by value:
//   none, bytes, NaN, infinities      no cell
//   integer, float, decimal           a number (Excel keeps 15 to 17 digits)
//   boolean                           a boolean
//   text                              a text, always (a value starting with "=" or looking like
//                                     a link stays text, so that data never runs as a formula);
//                                     cut to Excel's 32,767 characters
//   date, date-time, time             Excel's serial day number, shown through the number
//                                     format "yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss" or "hh:mm:ss"
//                                     so that the sheet shows the date (a column of date-times
//                                     stays date-times also where the rows road hands a batch of
//                                     them out as integers)
//   duration                          Excel's serial day number, without a number format
// Excel holds no time zones and no nested values: a date-time with a zone, a list, mapping or
// object fails the export with util::TypeError.
//
// The stream is read on the calling thread, one batch in memory at a time.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "data/batch_stream.hpp"
#include "data/result_writer.hpp"
#include "util/error.hpp"

namespace vexa::data {

//! A failure of the workbook library: the file cannot be created or completed. Its text is the
//! library's ("Error creating output xlsx file. Usually a permissions error.") and the path.
class WorkbookError : public util::Error {
  public:
    using Error::Error;
};

//! The rows of a worksheet after its row of column names: Excel's 1,048,576 less one.
inline constexpr std::size_t k_sheet_rows = 1'048'575;

//! Writes the column names of `stream` and every remaining row to a new workbook at `path`
//! (replacing one there), `sheet_rows` rows (at least 1) per worksheet. Throws util::TypeError
//! for a value that Excel cannot hold, WorkbookError when the library fails, and what the stream
//! throws.
void write_xlsx_file(BatchStream& stream, const std::filesystem::path& path,
                     std::size_t sheet_rows = k_sheet_rows);

//! The format "xlsx" of the writers' registry (data/result_writer.hpp): whole files only,
//! written by write_xlsx_file; it takes no hooks (make_writer refuses them).
[[nodiscard]] std::unique_ptr<ResultWriter> make_xlsx_writer(BatchStream& stream,
                                                             WriterHooks hooks = {});

}  // namespace vexa::data
