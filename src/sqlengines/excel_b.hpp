#pragma once
// The Excel binary engine ("excel_binary"): workbooks in the xlsb format, read by our own reader
// (workbook/xlsb.hpp). The option `sheet_name` selects the sheets: a whole number is a position
// among the worksheets (chart sheets do not count), any other text a sheet's name, a text with
// commas a list of both; one sheet loads into a table named like the file, a list into one table
// per entry, named after the file, "_" and the entry as written. The first row of a sheet names
// its columns. It has no preview: listing its tables loads the workbooks.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine_registry.hpp"
#include "data/batch.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "workbook/xlsb.hpp"

namespace vexa::sqlengines {

class EngineConnectionExcelBinary : public EngineConnectionDuckDBFile {
  public:
    using EngineConnectionDuckDBFile::EngineConnectionDuckDBFile;

    //! {"sheet_name": an integer, a text, or a list of both} from the engine's own options
    //! (no stored per-file setting applies): a text with commas is split at each comma, each
    //! piece converted with try_convert_to_int; a text without is converted alone; 0 when the
    //! option is missing.
    [[nodiscard]] util::JsonObject get_pandas_params() const;
    //! Loads the selected sheets of the workbook at `file_path`. Throws util::ValueError
    //! "Worksheet named 'X' not found" or "Worksheet index N is invalid, M worksheets found" for
    //! a sheet the workbook lacks, util::HttpError 400 with the reader's text for a damaged
    //! workbook and with DuckDB's text for a frame it refuses, and the file's OSError kinds.
    void create_single_view(std::string_view view_name, const std::string& file_path) override;
};

//! The frame of a sheet's rows: the first row names the columns ("Unnamed: i" for an empty
//! cell, ".1", ".2" for repeated names); each column holds whole numbers, numbers, booleans,
//! dates, date-times or times when all its cells are of that kind (a column of whole numbers
//! with an empty cell holds numbers), else the texts the cells show; empty cells are null, and
//! error cells are null in a typed column and their names in a text column.
[[nodiscard]] data::Batch sheet_frame(const std::vector<workbook::Row>& rows,
                                      workbook::DateSystem system);

//! The option record `sheet_name`, made once.
[[nodiscard]] const models::UserOption& sheet_name_option();

//! The class: "EngineConnectionExcelBinary", name "excel_binary", display "Excel Binary Files
//! (.xlsb)", icon "excel.svg", extension xlsb, the base's option form followed by sheet_name.
[[nodiscard]] core::EngineClass excel_binary_engine_class();

//! Registers the class in the engine registry (start-up).
void register_excel_binary();

}  // namespace vexa::sqlengines
