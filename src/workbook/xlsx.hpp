#pragma once
// Workbooks in the Office Open XML format (xlsx, xlsm) read as a stream: opening reads the
// package's relationships, the workbook part (the sheet table, the date system) and, when a
// sheet is first read, the styles (number formats) and the shared texts; a sheet's cells are
// then read from its part as XML events (xml/push_reader.hpp), the part unpacked on a thread of
// its own, and handed out row by row, so that memory holds the rows of one piece of the part and
// the table of shared texts, never the whole sheet. When every row of a large sheet is wanted,
// its part is cut into pieces of about a megabyte at rows' start tags and the pieces are read by
// a few threads at once, the rows still handed out in order and alike; a part the pieces cannot
// take (one not in the plain form, a piece that does not read) is read in order instead, from
// the row where that showed.
//
// Cells are decoded as workbook/value.hpp describes: shared and inline texts (rich text runs
// joined, phonetic runs left out, _xHHHH_ escapes decoded), numbers (dates, times and date-times
// by their number format), booleans, error values and the cached results of formulas. Rows and
// cells without a reference continue after the one before; rows and cells left out of the part
// are handed out as empty ones, so that row i of the reader is row i + 1 of the sheet and cell j
// its column j + 1.
//
// Files come from users: the package's parts are unpacked under zip::Limits, a row may not
// reach past Excel's 16,384 columns nor a sheet past its 1,048,576 rows, and the XML is read
// without DTDs, entities or network (xml/reader.hpp). Every failure of the file's content is a
// FormatError, zip::BadZipFile (no zip archive, a damaged or encrypted package, a part over a
// cap) or xml::XMLSyntaxError; a file that cannot be opened gives the util::OSError kinds.
//
// A Workbook and its SheetReaders are used by one thread at a time; a SheetReader keeps its
// workbook's package open.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "workbook/value.hpp"
#include "zip/archive.hpp"

namespace vexa::workbook {

//! A workbook whose content the reader cannot take: a package without its workbook part, a
//! sheet that is not there, a cell reference out of range.
class FormatError : public util::Error {
  public:
    using Error::Error;
};

//! Excel's limits, which the reader holds every file to.
inline constexpr std::int64_t k_max_columns = 16'384;
inline constexpr std::int64_t k_max_rows = 1'048'576;

//! The caps on what one workbook package may unpack to.
[[nodiscard]] zip::Limits workbook_limits();

//! One entry of the workbook's sheet table, in the workbook part's order.
struct SheetEntry {
    std::string name;
    std::int64_t sheet_id = 0;  //!< the entry's sheetId
    std::string part;           //!< the sheet's part in the package ("xl/worksheets/sheet1.xml")
    bool hidden = false;        //!< state hidden or veryHidden
    bool chart = false;         //!< a chart sheet (no cells)
};

//! One row of a sheet: its cells from column A on, up to its last cell that holds something
//! (empty for a row without any).
struct Row {
    std::int64_t index = 0;  //!< 0 for the sheet's first row
    std::vector<Cell> cells;
};

class Workbook;

class SheetReader {
  public:
    ~SheetReader();
    SheetReader(SheetReader&&) noexcept;
    SheetReader& operator=(SheetReader&&) noexcept;

    //! The next row into `row` (its cells replaced); false after the sheet's last row that the
    //! part holds. Throws FormatError, zip::BadZipFile, xml::XMLSyntaxError.
    bool next(Row& row);

  private:
    friend class Workbook;
    struct State;
    explicit SheetReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

//! The formulas of one sheet by cell reference, in the order of the part, as the part writes
//! them (no leading "="); none for a formula element without text whose shared group is not
//! defined above it. Cells of a shared group carry the text of the cell that defines the group,
//! unchanged.
struct FormulaMap {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    //! Sets the formula of `ref`: a reference met before keeps its place and takes the value.
    void set(const std::string& ref, std::optional<std::string> formula);

  private:
    std::unordered_map<std::string, std::size_t> index_;
};

//! One formula element as the formula reading meets it, for a trace of its work: one that
//! defines the shared group `where` with `formula`, one that refers to the group `where` (its
//! formula none when the group is not defined above it), and then where its formula goes: to
//! the cell `where`, or nowhere for an element outside a cell (`where` empty).
struct FormulaEvent {
    enum class Kind { define_shared, refer_shared, at_cell, no_cell };
    Kind kind;
    std::optional<std::string> formula;
    std::string where;
};

class Workbook {
  public:
    //! Opens the package at `path` and reads its sheet table. Throws what the file header says.
    explicit Workbook(const std::filesystem::path& path);
    ~Workbook();
    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;

    [[nodiscard]] const std::vector<SheetEntry>& sheets() const;
    [[nodiscard]] DateSystem date_system() const;
    //! The entry named exactly `name`; none when there is none.
    [[nodiscard]] const SheetEntry* find_sheet(std::string_view name) const;
    //! The entry whose sheetId is `sheet_id`; none when there is none.
    [[nodiscard]] const SheetEntry* find_sheet_id(std::int64_t sheet_id) const;

    //! Starts reading the sheet `name`. With `whole` (the caller reads every row), a large
    //! sheet's part is cut into pieces read by a few threads at once, the rows still handed
    //! out in order and alike (what the parallel reading cannot take, the ordered one reads,
    //! from where it stopped). Throws FormatError "Worksheet named 'NAME' not found" when the
    //! workbook has none, and what reading the styles and shared texts throws.
    [[nodiscard]] SheetReader read_sheet(std::string_view name, bool whole = false);
    //! The bytes of the workbook part, for diagnostics.
    [[nodiscard]] std::string workbook_part_bytes();
    //! Reads the formulas of the sheet `name` (see FormulaMap), telling `observe` (when given)
    //! of each formula element in the part's order. Throws FormatError for a sheet the workbook
    //! does not have or a part the package lacks, and xml::XMLSyntaxError or zip::BadZipFile
    //! when the part cannot be read to its end.
    [[nodiscard]] FormulaMap read_formulas(
        std::string_view name, const std::function<void(FormulaEvent)>& observe = {});

  private:
    friend class SheetReader;
    struct State;
    std::shared_ptr<State> state_;
};

//! The 0-based column of the letters at the start of a cell reference ("B7" -> 1) and the
//! 0-based row of its digits (6); none for a reference without letters or digits, or beyond
//! Excel's columns or rows.
struct CellRef {
    std::int64_t column = 0;
    std::int64_t row = 0;
};
[[nodiscard]] std::optional<CellRef> parse_cell_ref(std::string_view ref);

//! Decodes the _xHHHH_ escapes that OOXML texts use for characters XML cannot carry.
[[nodiscard]] std::string decode_escapes(std::string_view text);

}  // namespace vexa::workbook
