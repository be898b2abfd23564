#pragma once
// The Excel workbook engine ("excel"): each xlsx or xlsm workbook of the file set gives one
// table per selected sheet (named like the file when one sheet is selected, the file's table
// name, "_" and the sheet's name when several are), read with our own streaming reader
// (workbook/xlsx.hpp) through the two ways of excel_load.hpp: the typed way first, and the
// lenient way when the typed way meets a cell its column cannot hold. It previews its
// workbooks before loading (the sheet navigation and the first rows of a sheet), lists a
// workbook's sheets and extracts a sheet's formulas for comparisons. Files whose name holds
// "~$" (the lock files of an open workbook) are left out.
//
// The sheet options: sheet_id (sheet identifiers, the workbook part's sheetId, separated by
// commas; "0" for all), sheet_name (one name; several separated by commas in the navigation),
// header_row, infer_schema_length and the hidden load schema. Loading selects sheets by the same
// identifiers as the navigation, so that a table always holds the sheet its preview showed.
//
// Content that the reader refuses (a damaged or encrypted package, a part over the size caps, a
// row past Excel's columns, XML that is not well-formed, a sheet the workbook lacks) is answered
// with status 400 and the reader's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine_registry.hpp"
#include "sqlengines/excel_load.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "util/known_error.hpp"
#include "workbook/xlsx.hpp"

namespace vexa::sqlengines {

//! The sheets the options select; none of either: every sheet.
struct SheetSelection {
    std::optional<std::variant<std::int64_t, std::vector<std::int64_t>>> sheet_id;
    std::optional<std::variant<std::string, std::vector<std::string>>> sheet_name;
    [[nodiscard]] bool empty() const { return !sheet_id && !sheet_name; }
};

class EngineConnectionExcelFast : public EngineConnectionDuckDBFile {
  public:
    //! The base's construction; then files named with "~$" leave the file set.
    EngineConnectionExcelFast(std::shared_ptr<const core::EngineClass> engine,
                              core::ConnectionSource params,
                              core::AuthItem auth_item = std::nullopt);

    //! The sheet names of the workbook at `full_path`, in the workbook's order. Throws
    //! util::HttpError 400 for a file that is no readable workbook, and the util::OSError kinds
    //! for one that cannot be opened.
    [[nodiscard]] static std::vector<std::string> get_file_sheets(const std::string& full_path);
    //! Writes the workbook part of the file to the debug log.
    static void debug_file_metadata(const std::string& file_path);

    //! The selection of the working options: sheet_id when it is set and not "" or "0" (a list
    //! when it holds commas), else sheet_name when it is set and not "" (a list of the pieces
    //! between commas when it holds any), else none. Throws util::ValueError for a sheet_id
    //! that is not whole numbers.
    [[nodiscard]] SheetSelection get_sheet_option() const;

    //! One item {table, sheet, file} per selected sheet of each workbook, files in the set's
    //! order; tables that several sheets share get "_" and the sheet's name.
    [[nodiscard]] std::vector<core::NavItem> get_preview_nav() override;
    //! The first `size` rows of the item's sheet as the workbook holds them (header included),
    //! from its first row that holds a cell and the first used column of the rows read (where
    //! the load's frame starts, so that header_row and the schema's indexes count alike), each
    //! as wide as the widest of them, empty cells none.
    [[nodiscard]] core::Rows get_raw_preview(
        const core::NavItem& nav_item, std::int64_t size = core::default_preview_size()) override;
    //! The reading settings of the working options for one way (see excel_load.hpp). Throws
    //! util::KnownError 400 for a load schema or header_row of the wrong shape.
    [[nodiscard]] SheetReadOptions read_options(bool lenient) const;
    //! Loads the selected sheets of the workbook at `file_path` with the settings of
    //! `view_name` and its file.
    void create_single_view(std::string_view view_name, const std::string& file_path) override;

    //! Workbooks are read with their formulas.
    [[nodiscard]] bool reads_formulas() const override { return true; }
    //! The formulas of the sheet behind the navigation table `table_name` (the last item of
    //! that name); empty when there is none, and when the sheet's XML cannot be read to its end
    //! (logged at info level).
    [[nodiscard]] workbook::FormulaMap extract_formulas(std::string_view table_name) override;
};

//! The class: "EngineConnectionExcelFast", name "excel", display "Excel Files", icon
//! "excel.svg", extensions xlsx and xlsm, previews, key options extended by sheet_id and
//! sheet_name, the base's option form followed by sheet_id, sheet_name, header_row,
//! infer_schema_length and the hidden schema.
[[nodiscard]] core::EngineClass excel_engine_class();

//! Registers the class in the engine registry (start-up).
void register_excel();

}  // namespace vexa::sqlengines
