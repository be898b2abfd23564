// Every cell of every real workbook of tests/data/workbooks, read through the Excel engines,
// against LibreOffice's reading of it (readings/<file>/<name>-<sheet>.csv): the raw preview
// and the loaded table of each xlsx and xlsm sheet, the loaded table of each xlsb sheet. Where
// the two differ on purpose, the table of meant differences below says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/connection.hpp"
#include "sqlengines/excel.hpp"
#include "sqlengines/excel_b.hpp"
#include "support/csv_records.hpp"
#include "support/file_engine_env.hpp"
#include "support/workbook_fixtures.hpp"
#include "util/text_forms.hpp"
#include "workbook/xlsb.hpp"
#include "workbook/xlsx.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Grid = std::vector<std::vector<std::string>>;

// ---- LibreOffice's readings ----

Grid read_csv(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return test::csv_records(
        std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

const std::string& at(const Grid& grid, std::size_t row, std::size_t column) {
    static const std::string k_none;
    if (row >= grid.size() || column >= grid[row].size()) return k_none;
    return grid[row][column];
}

bool empty_row(const std::vector<std::string>& row) {
    return std::all_of(row.begin(), row.end(),
                       [](const std::string& text) { return text.empty(); });
}

// ---- values in a form both readings share ----

// A text as a number, a date, a time of day, a date-time or a span, in one canonical form:
// "n:<double>", "d:YYYY-MM-DD", "t:<seconds>", "s:YYYY-MM-DD <seconds>", "p:<seconds>"; none
// when it is none of them.
struct Canon {
    char kind = 0;
    double number = 0;  // numbers, seconds
    std::string date;   // dates, date-times
};

std::optional<double> parse_number(std::string_view text) {
    std::string plain;
    for (const char c : text)
        if (c != ',') plain += c;
    double scale = 1;
    if (!plain.empty() && plain.back() == '%') {
        plain.pop_back();
        scale = 0.01;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (plain.empty() || ec != std::errc() || end != plain.data() + plain.size()) return {};
    return value * scale;
}

std::optional<std::string> parse_date(std::string_view text) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    const std::string s(text);
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 ||
        std::sscanf(s.c_str(), "%4d/%2d/%2d%c", &y, &m, &d, &tail) == 3) {
    } else if (std::sscanf(s.c_str(), "%2d/%2d/%4d%c", &m, &d, &y, &tail) == 3) {
    } else {
        return {};
    }
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", y, m, d);
    return std::string(out);
}

std::optional<double> parse_clock(std::string_view text, bool span) {
    int h = 0, m = 0;
    double sec = 0;
    char rest[8] = {};
    const std::string s(text);
    const int got = std::sscanf(s.c_str(), "%d:%2d:%lf %7s", &h, &m, &sec, rest);
    if (got < 2) return {};
    if (got == 2 && std::sscanf(s.c_str(), "%d:%2d %7s", &h, &m, rest) < 2) return {};
    const std::string suffix(rest);
    if (suffix == "PM" && h < 12) h += 12;
    if (suffix == "AM" && h == 12) h = 0;
    if (!suffix.empty() && suffix != "AM" && suffix != "PM") return {};
    if (!span && h > 23) return {};
    return h * 3600.0 + m * 60.0 + sec;
}

std::optional<Canon> canon(std::string_view text) {
    if (const auto number = parse_number(text)) return Canon{'n', *number, {}};
    if (const auto date = parse_date(text)) return Canon{'d', 0, *date};
    const std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        // A date-time, or a timedelta's text ("10 days, 15:10:10").
        if (const auto date = parse_date(text.substr(0, blank))) {
            if (const auto clock = parse_clock(text.substr(blank + 1), false))
                return Canon{'s', *clock, *date};
        }
        int days = 0;
        char word[8] = {};
        const std::string s(text);
        int used = 0;
        if (std::sscanf(s.c_str(), "%d %7[a-z],%n", &days, word, &used) == 2 && used > 0) {
            if (const auto clock = parse_clock(std::string_view(s).substr(used + 1), true))
                return Canon{'p', days * 86400.0 + *clock, {}};
        }
    }
    if (const auto clock = parse_clock(text, false)) return Canon{'t', *clock, {}};
    if (const auto clock = parse_clock(text, true)) return Canon{'p', *clock, {}};
    return {};
}

// The text of one value of ours in the forms canon() reads; a NaN is a missing number.
std::string our_text(const data::Value& value) {
    if (value.is_null()) return "";
    if (const auto* text = value.get_if<std::string>()) return *text;
    if (const auto* flag = value.get_if<bool>()) return *flag ? "TRUE" : "FALSE";
    if (const auto* number = value.get_if<double>()) {
        if (std::isnan(*number)) return "";
        char out[32];
        std::snprintf(out, sizeof out, "%.17g", *number);
        return out;
    }
    if (const auto* number = value.get_if<std::int64_t>()) return std::to_string(*number);
    if (const auto* date = value.get_if<util::Date>()) return util::py_str(*date);
    if (const auto* time = value.get_if<util::Time>()) return util::py_str(*time);
    if (const auto* stamp = value.get_if<data::Timestamp>()) return util::py_str(stamp->value);
    if (const auto* span = value.get_if<data::Interval>()) {
        const std::int64_t seconds = span->micros / 1'000'000 + span->days * 86400;
        return std::to_string(seconds / 86400) + " days, " +
               std::to_string(seconds % 86400 / 3600) + ":" + std::to_string(seconds % 3600 / 60) +
               ":" + std::to_string(seconds % 60);
    }
    return "?";
}

// Whether our value and LibreOffice's text are one value: the same text, or the same number,
// date, time of day, date-time or span in their own forms (LibreOffice shows dates as the
// cell's format has them, we write them in ISO form; it shows whole seconds and 15 digits).
bool same(const data::Value& ours, const std::string& theirs) {
    const std::string text = our_text(ours);
    if (text == theirs) return true;
    auto a = canon(text);
    const auto b = canon(theirs);
    if (!a || !b) return false;
    if (a->kind == 'n' && b->kind == 'n') {
        return std::fabs(a->number - b->number) <= 1e-13 * std::max(1.0, std::fabs(a->number));
    }
    // A column of dates that also holds times loads as date-times.
    if (a->kind == 's' && b->kind == 'd' && a->number == 0) a->kind = 'd';
    if (a->kind != b->kind || a->date != b->date) return false;
    return std::fabs(a->number - b->number) < 1.0;
}

// A boolean, or its text in a column of texts.
bool booleans_as_numbers(const data::Value& ours, const std::string& theirs) {
    const std::string text = our_text(ours);
    return (text == "TRUE" && theirs == "1") || (text == "FALSE" && theirs == "0");
}

bool error_as_none(const data::Value& ours, const std::string& theirs) {
    return our_text(ours).empty() &&
           std::find(std::begin(workbook::k_error_names), std::end(workbook::k_error_names),
                     theirs) != std::end(workbook::k_error_names);
}

// The names the engines give columns whose header is empty or repeated.
bool generated_name(const std::string& ours, const std::string& theirs) {
    for (const std::string mark : {"_duplicated_", "."}) {
        const std::string stem = theirs + mark;
        if (ours.starts_with(stem) && ours.size() > stem.size() &&
            std::all_of(ours.begin() + static_cast<std::ptrdiff_t>(stem.size()), ours.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

// The differences that are meant: where (the file, "*.xlsb" for every binary workbook, "*" for
// all; the sheet, "*" for all; the reading: "preview", "load", "table" for a sheet that makes no
// table, "" for all; the row and column in that reading, -1 for any), why, and, where only some
// values differ there, which.
struct Meant {
    const char* file;
    const char* sheet;
    const char* reading;
    int row, column;
    const char* why;
    bool (*values)(const data::Value&, const std::string&) = nullptr;
};
const Meant k_meant[] = {
    {"*.xlsb", "*", "", -1, -1, "LibreOffice shows the booleans of binary workbooks as 1 and 0",
     booleans_as_numbers},
    {"*", "*", "load", -1, -1, "an error cell is none in a column of another kind", error_as_none},
    {"pivots.xlsx", "DataSheet", "", -1, 7,
     "LibreOffice shows the booleans of formulas as numbers in the column's date format"},
    {"pivots.xlsx", "DataSheet2", "", -1, 7,
     "LibreOffice shows the booleans of formulas as numbers in the column's date format"},
    {"errors.xlsx", "Feuil1", "", -1, -1,
     "LibreOffice recalculates the formulas and names their errors its own way (Err:502)"},
    {"issues.xlsb", "Sheet1", "", -1, -1, "LibreOffice recalculates the formula (Err:520)"},
    {"pivots.xlsx", "PivotSheet1", "", -1, -1,
     "LibreOffice lays pivot tables out anew, with captions of its own"},
    {"pivots.xlsx", "PivotSheet2", "", -1, -1,
     "LibreOffice lays pivot tables out anew, with captions of its own"},
    {"pivots.xlsx", "PivotSheet3", "", -1, -1,
     "LibreOffice lays pivot tables out anew, with captions of its own"},
    {"pivots.xlsx", "PivotSheet4", "", -1, -1,
     "LibreOffice lays pivot tables out anew, with captions of its own"},
    {"has_x000D_.xlsx", "Sheet1", "", 0, 0,
     "LibreOffice leaves out the carriage return that _x000D_ writes"},
    {"has_x000D_inline.xlsx", "Sheet1", "", 0, 0,
     "LibreOffice leaves out the carriage return that _x000D_ writes"},
    {"inlineStr_with_value.xlsx", "Requirements", "", -1, 3,
     "LibreOffice shows nothing for an inline text with a value beside it"},
    {"date.xlsx", "Sheet1", "load", 1, 0,
     "a span of hours among dates loads as the date-time that far from the date system's start"},
    {"date_1904.xlsx", "Sheet1", "load", 1, 0,
     "a span of hours among dates loads as the date-time that far from the date system's start"},
    {"date.xlsb", "Sheet1", "load", 1, 0,
     "a span of hours among dates loads as the date-time that far from the date system's start"},
    {"date_1904.xlsb", "Sheet1", "load", 1, 0,
     "a span of hours among dates loads as the date-time that far from the date system's start"},
    {"pyxlsb_dates.xlsb", "Sheet1", "load", 0, 0,
     "a time of day among date-times loads as that time on the date system's first day"},
    {"issue127.xlsb", "*", "table", -1, -1,
     "an empty sheet of a binary workbook makes no table: a frame without columns is none"},
    {"picture.xlsb", "*", "table", -1, -1,
     "an empty sheet of a binary workbook makes no table: a frame without columns is none"},
};

// One sheet's comparison: its place, LibreOffice's reading, and the differences found.
struct Sheet {
    std::string file, name;
    Grid grid;
    std::vector<std::string>* differences;

    const Meant* meant(std::string_view reading, std::size_t row, std::size_t column,
                       const data::Value& ours, const std::string& theirs) const {
        for (const Meant& m : k_meant) {
            const std::string_view pattern = m.file;
            const bool file_matches = pattern == "*" || pattern == file ||
                                      (pattern == "*.xlsb" && file.ends_with(".xlsb"));
            if (!file_matches || (std::string_view(m.sheet) != "*" && m.sheet != name)) continue;
            if (*m.reading != '\0' && m.reading != reading) continue;
            if ((m.row >= 0 && static_cast<std::size_t>(m.row) != row) ||
                (m.column >= 0 && static_cast<std::size_t>(m.column) != column))
                continue;
            if (m.values == nullptr || m.values(ours, theirs)) return &m;
        }
        return nullptr;
    }
    void compare(std::string_view reading, std::size_t row, std::size_t column,
                 const data::Value& ours, const std::string& theirs) const {
        if (same(ours, theirs) || meant(reading, row, column, ours, theirs)) return;
        differences->push_back(file + " " + name + " " + std::string(reading) + " " +
                               std::to_string(row) + ":" + std::to_string(column) + ": ours " +
                               util::py_repr(our_text(ours)) + ", LibreOffice " +
                               util::py_repr(theirs));
    }
    void compare_name(std::size_t column, const std::string& ours,
                      const std::string& theirs) const {
        if (theirs.empty() || generated_name(ours, theirs)) return;
        compare("name", 0, column, data::Value(ours), theirs);
    }
    void fail(const std::string& what) const {
        differences->push_back(file + " " + name + ": " + what);
    }
};

// ---- the engines' readings ----

class ExcelReadings : public test::FileEngineTest {
  protected:
    std::shared_ptr<EngineConnectionDuckDBFile> engine(const core::EngineClass& engine_class,
                                                       const fs::path& file, Json options) {
        options["root_path"] = file.string();
        return file_engine(engine_class, options);
    }
    // The CSV of `sheet` in the readings of `file`.
    static std::optional<Grid> reading(const fs::path& file, const std::string& sheet) {
        const fs::path folder = test::real_workbooks() / "readings" / file.filename();
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().ends_with("-" + sheet + ".csv"))
                return read_csv(entry.path());
        }
        return std::nullopt;
    }
    // The column names and rows of the only table of `engine`. A text column goes beside the
    // table's, so that the rows road keeps each column's values as they are (a batch of only
    // date-times would come as integers).
    static std::pair<std::vector<std::string>, core::Rows> table(core::Connection& engine) {
        const std::vector<data::Value> tables = engine.get_tables(false);
        if (tables.size() != 1) throw std::runtime_error("not one table");
        core::Reporter report = engine.execute_query(
            "SELECT *, '' AS \"~\" FROM \"" + *tables[0].get_if<std::string>() + "\"",
            std::nullopt);
        std::vector<std::string> names;
        for (const models::QueryField& field : report.get_meta())
            names.push_back(field.column_name);
        core::Rows rows = report.plain_data().value_or(core::Rows{});
        names.pop_back();
        for (auto& row : rows) row.pop_back();
        return {names, rows};
    }

    // A binary workbook's sheet: the first row that holds a cell names the columns, the rows
    // that hold one after it are the data, from column A on.
    void compare_xlsb(const Sheet& sheet, std::int64_t position, const fs::path& file) {
        std::vector<std::size_t> rows;
        for (std::size_t r = 0; r < sheet.grid.size(); ++r)
            if (!empty_row(sheet.grid[r])) rows.push_back(r);
        const auto source =
            engine(excel_binary_engine_class(), file, {{"sheet_name", std::to_string(position)}});
        std::vector<std::string> names;
        core::Rows data;
        try {
            std::tie(names, data) = table(*source);
        } catch (const std::exception& error) {
            if (!rows.empty() || !sheet.meant("table", 0, 0, {}, {})) sheet.fail(error.what());
            return;
        }
        for (std::size_t c = 0; c < names.size(); ++c)
            sheet.compare_name(c, names[c], rows.empty() ? "" : at(sheet.grid, rows[0], c));
        for (std::size_t r = 0; r + 1 < std::max(rows.size(), data.size() + 1); ++r) {
            const std::size_t width =
                std::max(r < data.size() ? data[r].size() : 0,
                         r + 1 < rows.size() ? sheet.grid[rows[r + 1]].size() : 0);
            for (std::size_t c = 0; c < width; ++c) {
                const data::Value none;
                const data::Value& ours = r < data.size() && c < data[r].size() ? data[r][c] : none;
                sheet.compare("load", r, c, ours,
                              r + 1 < rows.size() ? at(sheet.grid, rows[r + 1], c) : "");
            }
        }
    }

    // An xml workbook's sheet, from its first used row and column: the raw preview cell for
    // cell, and the loaded table (the first used row names the columns).
    void compare_xlsx(const Sheet& sheet, const fs::path& file) {
        std::size_t top = sheet.grid.size(), left = std::string::npos;
        for (std::size_t r = 0; r < sheet.grid.size(); ++r) {
            for (std::size_t c = 0; c < sheet.grid[r].size(); ++c) {
                if (sheet.grid[r][c].empty()) continue;
                top = std::min(top, r);
                left = std::min(left, c);
            }
        }
        if (left == std::string::npos) left = 0;
        std::size_t height = 0, width = 0;
        for (std::size_t r = top; r < sheet.grid.size(); ++r) {
            if (!empty_row(sheet.grid[r])) height = r - top + 1;
            width = std::max(width, sheet.grid[r].size() - std::min(left, sheet.grid[r].size()));
        }
        const auto source = engine(excel_engine_class(), file, {{"sheet_name", sheet.name}});
        auto& excel = dynamic_cast<EngineConnectionExcelFast&>(*source);
        const core::Rows preview = excel.get_raw_preview(excel.get_preview_nav().at(0), 1 << 20);
        for (std::size_t r = 0; r < std::max(height, preview.size()); ++r) {
            const std::size_t cells = std::max(width, r < preview.size() ? preview[r].size() : 0);
            for (std::size_t c = 0; c < cells; ++c) {
                const data::Value none;
                const data::Value& ours =
                    r < preview.size() && c < preview[r].size() ? preview[r][c] : none;
                sheet.compare("preview", r, c, ours, at(sheet.grid, top + r, left + c));
            }
        }
        try {
            const auto [names, data] = table(*source);
            for (std::size_t c = 0; c < names.size(); ++c)
                sheet.compare_name(c, names[c], at(sheet.grid, top, left + c));
            for (std::size_t r = 0; r + 1 < std::max(height, data.size() + 1); ++r) {
                for (std::size_t c = 0; c < std::max(width, names.size()); ++c) {
                    const data::Value none;
                    const data::Value& ours =
                        r < data.size() && c < data[r].size() ? data[r][c] : none;
                    sheet.compare("load", r, c, ours, at(sheet.grid, top + 1 + r, left + c));
                }
            }
        } catch (const std::exception& error) {
            sheet.fail(error.what());
        }
    }
};

TEST_F(ExcelReadings, EveryCellIsTheOneLibreOfficeReads) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    std::vector<std::string> differences;
    std::size_t sheets = 0;
    for (const auto& entry : fs::directory_iterator(test::real_workbooks() / "files")) {
        const fs::path file = entry.path();
        const std::string name = file.filename().string();
        if (!fs::is_directory(test::real_workbooks() / "readings" / name)) {
            // LibreOffice could not open these either.
            EXPECT_TRUE(name.starts_with("pass_protected")) << name;
            continue;
        }
        SCOPED_TRACE(name);
        const bool binary = file.extension() == ".xlsb";
        std::vector<std::string> names;
        if (binary) {
            const workbook::XlsbWorkbook book(file);
            for (const workbook::SheetEntry& sheet : book.sheets())
                if (!sheet.chart) names.push_back(sheet.name);
        } else {
            const workbook::Workbook book(file);
            for (const workbook::SheetEntry& sheet : book.sheets())
                if (!sheet.chart) names.push_back(sheet.name);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::optional<Grid> grid = reading(file, names[i]);
            Sheet sheet{name, names[i], grid.value_or(Grid{}), &differences};
            if (!grid) {
                sheet.fail("no reading");
                continue;
            }
            ++sheets;
            if (binary) {
                compare_xlsb(sheet, static_cast<std::int64_t>(i), file);
            } else {
                compare_xlsx(sheet, file);
            }
        }
    }
    EXPECT_GE(sheets, 90U);
    std::string all;
    for (const std::string& line : differences) all += line + "\n";
    EXPECT_TRUE(differences.empty()) << differences.size() << " differences\n" << all;
}

}  // namespace
}  // namespace vexa::sqlengines
