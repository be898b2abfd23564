#pragma once
// Workbooks in Excel's binary format (xlsb): a zip package like xlsx whose parts are streams of
// binary records (a record type and a length, each a variable-length number, then the
// record's bytes). Opening reads the package's relationships, the workbook part (the sheet
// table and the date system) and, when a sheet is first read, the styles (number formats) and
// the shared texts; a sheet's records are then read in order from its part.
//
// Cells are decoded into workbook/value.hpp's cells: RK numbers (the packed integers and
// shortened floats), reals, shared and inline texts, booleans, error values, blanks and the
// cached results of formulas; numbers become dates, times and date-times by their number format.
//
// Files come from users: the parts are unpacked under workbook_limits(), every record length is
// checked against the record's own fields and the bytes the part still holds, a record may not
// exceed k_max_record_bytes, and cells may not lie past Excel's columns and rows. Every failure
// of the file's content is a FormatError or a zip::BadZipFile; a file that cannot be opened gives
// the util::OSError kinds.
//
// A Workbook and its readers are used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "workbook/xlsx.hpp"

namespace vexa::workbook {

//! The longest record the reader takes (a record of a cell with the longest text is 64 KiB).
inline constexpr std::size_t k_max_record_bytes = std::size_t{16} << 20;

class XlsbWorkbook {
  public:
    //! Opens the package at `path` and reads its sheet table and date system. Throws the
    //! util::OSError kinds, zip::BadZipFile and FormatError.
    explicit XlsbWorkbook(const std::filesystem::path& path);
    ~XlsbWorkbook();
    XlsbWorkbook(XlsbWorkbook&&) noexcept;
    XlsbWorkbook& operator=(XlsbWorkbook&&) noexcept;

    //! The sheet table in the workbook's order, chart sheets included (flagged `chart`).
    [[nodiscard]] const std::vector<SheetEntry>& sheets() const;
    [[nodiscard]] DateSystem date_system() const;

    //! Every row of the sheet `entry` (one of sheets(), not a chart sheet) that holds a cell, in
    //! order, each with its cells from column A on (cells left out as empty ones). Throws
    //! FormatError and zip::BadZipFile.
    [[nodiscard]] std::vector<Row> read_rows(const SheetEntry& entry);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vexa::workbook
