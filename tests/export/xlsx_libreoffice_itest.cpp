// Excel result files opened by another program: LibreOffice converts a written workbook to CSV,
// which shows what a spreadsheet user sees in its cells (texts that stay texts, numbers, blanks,
// dates and times shown as such, the sheet that continues a long result).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "data/xlsx_file.hpp"
#include "export/export_helpers.hpp"
#include "support/libreoffice.hpp"
#include "support/temp_dir.hpp"

namespace vexa::data {
namespace {

using test::libreoffice_csv;
using test::sql_stream;

TEST(XlsxInLibreOffice, CellsShowTheValuesAsWrittenAndALongResultGoesOnInTheNextSheet) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path workbook = folder / "result.xlsx";
    // One row per sheet, so that the second row continues in Sheet2.
    write_xlsx_file(
        *sql_stream(connection,
                    "SELECT * FROM (VALUES "
                    "(1, 2.5::DOUBLE, 'Привет', '=1+1', 'https://example.com/x', true, "
                    "DATE '2024-01-05', TIMESTAMP '2024-01-05 12:00:00', TIME '06:00:00', "
                    "1.25::DECIMAL(10,2)), "
                    "(2, 'nan'::DOUBLE, 'a,b \"q\"', '=SUM(A2:A3)', NULL, false, NULL, NULL, NULL, "
                    "NULL)) t(n, x, s, formula, link, flag, day, moment, clock, money)"),
        workbook, 1);
    EXPECT_EQ(libreoffice_csv(folder.path(), workbook),
              "--- result-Sheet1.csv\n"
              "n,x,s,formula,link,flag,day,moment,clock,money\n"
              "1,2.5,Привет,=1+1,https://example.com/x,TRUE,2024-01-05,2024-01-05 12:00:00,"
              "06:00:00,1.25\n"
              "--- result-Sheet2.csv\n"
              "n,x,s,formula,link,flag,day,moment,clock,money\n"
              "2,,\"a,b \"\"q\"\"\",=SUM(A2:A3),,FALSE,,,,\n");
}

}  // namespace
}  // namespace vexa::data
