// Loading a large workbook into DuckDB the way the Excel engine loads a sheet (the streaming
// reader, the typed way's two passes, batches through the appender) beside DuckDB's own
// CREATE TABLE AS SELECT * FROM read_csv(...) of the same data saved as CSV, in one process run.
// The workbook has ten columns: four numbers (integers and fractions), four texts (inline
// strings, as libxlsxwriter's constant-memory mode writes them) and two dates; both files are written once into
// a temporary folder, then each side loads several times, alternating, into an in-memory
// database. Medians are reported with rows/s, the ratio of ours to DuckDB's and the growth of
// the peak resident size during our load.
//
//   bench_xlsx_load [--rows=N] [--runs=N]

#include <xlsxwriter.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../support/bench_support.hpp"
#include "data/duck_load.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/excel_load.hpp"
#include "util/allocator.hpp"
#include "workbook/xlsx.hpp"

namespace {

namespace duck = vexa::duck;
namespace fs = std::filesystem;
using vexa::bench::median;

void write_files(const fs::path& xlsx, const fs::path& csv, long rows) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(xlsx.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Data");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    std::ofstream out(csv);
    const char* names[] = {"id",   "qty",  "amount", "rate", "name",
                           "city", "code", "note",   "day",  "due"};
    for (int c = 0; c < 10; ++c) {
        worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), names[c], nullptr);
        out << (c ? "," : "") << names[c];
    }
    out << "\n";
    const char* cities[] = {"Москва", "Paris", "Berlin"};
    for (long i = 0; i < rows; ++i) {
        const auto r = static_cast<lxw_row_t>(i + 1);
        const double amount = static_cast<double>(i) * 1.5 / 8;
        const double rate = static_cast<double>(i % 997) / 16.0;
        const std::string name = "name_" + std::to_string(i);
        const std::string code = "C" + std::to_string(i % 5000);
        const std::string note = "note " + std::to_string(i % 100);
        lxw_datetime day = {2024, 1, static_cast<int>(1 + i % 28), 0, 0, 0};
        lxw_datetime due = {2025, static_cast<int>(1 + i % 12), 15, 0, 0, 0};
        worksheet_write_number(sheet, r, 0, static_cast<double>(i), nullptr);
        worksheet_write_number(sheet, r, 1, static_cast<double>(i % 1000), nullptr);
        worksheet_write_number(sheet, r, 2, amount, nullptr);
        worksheet_write_number(sheet, r, 3, rate, nullptr);
        worksheet_write_string(sheet, r, 4, name.c_str(), nullptr);
        worksheet_write_string(sheet, r, 5, cities[i % 3], nullptr);
        worksheet_write_string(sheet, r, 6, code.c_str(), nullptr);
        worksheet_write_string(sheet, r, 7, note.c_str(), nullptr);
        worksheet_write_datetime(sheet, r, 8, &day, date);
        worksheet_write_datetime(sheet, r, 9, &due, date);
        char day_text[16], due_text[16];
        std::snprintf(day_text, sizeof day_text, "2024-01-%02ld", 1 + i % 28);
        std::snprintf(due_text, sizeof due_text, "2025-%02ld-15", 1 + i % 12);
        out << i << "," << i % 1000 << "," << amount << "," << rate << "," << name << ","
            << cities[i % 3] << "," << code << "," << note << "," << day_text << "," << due_text
            << "\n";
    }
    if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("workbook_close failed");
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    vexa::bench::Scale options{.rows = 200'000, .runs = 5};
    options.read(vexa::bench::Arguments(argc, argv));
    vexa::bench::TempFolder folder;
    const fs::path xlsx = folder.path() / "data.xlsx";
    const fs::path csv = folder.path() / "data.csv";
    write_files(xlsx, csv, options.rows);
    std::printf("workbook: %ld rows x 10 columns, %.1f MB; csv %.1f MB\n", options.rows,
                static_cast<double>(fs::file_size(xlsx)) / 1e6,
                static_cast<double>(fs::file_size(csv)) / 1e6);

    duck::Connection connection(duck::open_database(":memory:xlsx_load_bench"));
    const std::string duckdb_load =
        "CREATE OR REPLACE TABLE theirs AS SELECT * FROM read_csv(" +
        vexa::sql::string_literal(vexa::sql::Dialect::duckdb, csv.string()) + ")";
    const vexa::sqlengines::SheetReadOptions read_options;
    std::vector<double> ours, theirs;
    long peak_kib = 0;
    std::size_t loaded = 0;
    for (int run = 0; run < options.runs; ++run) {
        const vexa::bench::Run mine = vexa::bench::measure([&] {
            auto book = std::make_shared<vexa::workbook::Workbook>(xlsx);
            auto stream = vexa::sqlengines::read_sheet_table(book, "Data", read_options);
            loaded = vexa::data::load_table(connection, "ours", *stream);
        });
        ours.push_back(mine.seconds);
        peak_kib = std::max(peak_kib, mine.peak_growth_kib);
        const vexa::bench::Run duck_run =
            vexa::bench::measure([&] { connection.execute(duckdb_load); });
        theirs.push_back(duck_run.seconds);
    }
    const double ours_median = median(ours), theirs_median = median(theirs);
    const double rows = static_cast<double>(options.rows);
    std::printf("rows loaded: %zu\n", loaded);
    std::printf("excel engine: %.3f s median, %.0f rows/s, peak growth %.1f MiB\n", ours_median,
                rows / ours_median, static_cast<double>(peak_kib) / 1024.0);
    std::printf("duckdb read_csv: %.3f s median, %.0f rows/s\n", theirs_median,
                rows / theirs_median);
    std::printf("ratio engine / duckdb: %.2f (goal: at most 2)\n", ours_median / theirs_median);
    return 0;
}
