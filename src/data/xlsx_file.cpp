/*
 * Turns a stream of batches into a workbook by pulling one batch at a time, choosing a cell kind
 * per column and writing row by row through the workbook library. Dates, times and spans first
 * become day counts with a fraction, which the number writer then stores with or without a format.
 * The sheet row counter and the column names outlive a batch, so a sheet can span several batches
 * and a new sheet can repeat its names. The names must be set before rows are written, and closing
 * comes last, because that step assembles the file. An exception on the way skips it.
 */
#include "data/xlsx_file.hpp"

#include <xlsxwriter.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/rows.hpp"
#include "data/value.hpp"
#include "util/c_handle.hpp"
#include "util/error.hpp"

namespace vexa::data {

namespace {

using Cell = RowPlan::Cell;

// Excel's longest text, in characters.
constexpr std::size_t k_max_text = 32'767;

// Days from 1899-12-31, day 0 of Excel's serial numbers, to 1970-01-01.
constexpr std::int64_t k_epoch_days = 25'568;

constexpr double k_seconds_per_day = 86'400.0;

struct SplitMicros {
    std::int64_t days;
    std::int64_t micros;  // of the day, 0 to one day less one
};

// Rounds down rather than towards zero, so the part within the day is not negative. For -1
// microsecond the division gives day 0 with remainder -1; the day drops to -1 and the rest becomes
// 86,399,999,999.
SplitMicros split_days(Int128 micros) {
    const Int128 day = util::k_micros_per_day;
    Int128 days = micros / day;
    if (micros % day < 0) --days;
    return {static_cast<std::int64_t>(days), static_cast<std::int64_t>(micros - days * day)};
}

// Days and the fraction of a day as a serial number. Excel counts a 29 February 1900 that never
// was, so every day from 1 March 1900 on is one further.
double serial(SplitMicros value, bool calendar) {
    const double seconds = static_cast<double>(value.micros / util::k_micros_per_second) +
                           static_cast<double>(value.micros % util::k_micros_per_second) / 1e6;
    double days = static_cast<double>(value.days) + seconds / k_seconds_per_day;
    if (calendar && days > 59) days += 1;
    return days;
}

// Day 0, 1970-01-01, becomes 25,568 and then 25,569 through the calendar shift.
double date_serial(std::int32_t days) {
    return serial({std::int64_t{days} + k_epoch_days, 0}, true);
}

// The epoch shift is added after the split, in whole days, so the time of day is untouched: noon
// on 1970-01-01 gives 25,569.5.
double datetime_serial(std::int64_t wall_micros) {
    SplitMicros split = split_days(wall_micros);
    split.days += k_epoch_days;
    return serial(split, true);
}

// A time has no calendar day, so it is a bare fraction: 06:00 gives 0.25.
double time_serial(std::int64_t micros) { return serial({0, micros}, false); }

// Months count as 30 days and the sum is taken in 128 bits, where the largest fields cannot
// overflow. One month, two days and twelve hours give 32.5; minus twelve hours splits into day -1
// plus half a day and gives -0.5. The calendar shift is off, since a span of 60 days must stay 60.
double duration_serial(const Interval& value) {
    const Int128 micros =
        (Int128{value.months} * 30 + value.days) * util::k_micros_per_day + value.micros;
    return serial(split_days(micros), false);
}

// The first `count` characters of a UTF-8 text (all of it when it is shorter).
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so the count moves only at the first byte of a character
        // and the cut cannot split one. With "añb" and a count of 2, the cut falls at byte 3,
        // before the b.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == count) return text.substr(0, i);
    }
    return text;
}

std::string type_label(TypeId id) {
    switch (id) {
        case TypeId::list:
            return "lists";
        case TypeId::structure:
        case TypeId::map:
            return "mappings";
        default:
            return "values of mixed kinds";
    }
}

class Workbook {
  public:
    // A limit of 0 is raised to 1, because the row counter is compared for equality after it has
    // grown past 0 and would otherwise never match again.
    Workbook(const std::filesystem::path& path, std::size_t sheet_rows)
        : path_(path.string()), sheet_rows_(sheet_rows < 1 ? 1 : sheet_rows) {
        lxw_workbook_options options{};
        // In this mode finished rows leave memory, so cells must arrive in ascending row order, as
        // rows() writes them.
        options.constant_memory = LXW_TRUE;
        book_.reset(workbook_new_opt(path_.c_str(), &options));
        if (!book_) throw WorkbookError("the workbook cannot be made", path_);
        date_ = number_format("yyyy-mm-dd");
        datetime_ = number_format("yyyy-mm-dd hh:mm:ss");
        time_ = number_format("hh:mm:ss");
    }

    // Stores the names before opening the first sheet, which writes them; a result without rows
    // therefore still gets its row of names.
    void header(const Schema& schema) {
        names_.clear();
        for (const Field& field : schema) names_.push_back(field.name);
        new_sheet();
    }

    void rows(const RowPlan& plan) {
        const Batch& batch = plan.batch();
        for (std::size_t row = 0; row < batch.num_rows(); ++row) {
            // Tested before a row is written, so a sheet opens only when a row needs it. With a
            // limit of 2, four rows fill two sheets and leave no empty third one.
            if (sheet_used_ == sheet_rows_) new_sheet();
            // Counted before the cells are written, so the first result row lands on row 1, below
            // the names on row 0.
            ++sheet_used_;
            for (std::size_t c = 0; c < batch.num_columns(); ++c) cell(plan, c, row);
        }
    }

    // Puts the workbook together at the path; the library frees it, also when that fails.
    void close() {
        // Ownership is given up before the call, so the handle does not free the workbook a second
        // time when the check throws.
        const lxw_error error = workbook_close(book_.release());
        check(error);
    }

  private:
    void check(lxw_error error) const {
        if (error != LXW_NO_ERROR) throw WorkbookError(lxw_strerror(error), path_);
    }

    void new_sheet() {
        sheet_ = workbook_add_worksheet(book_.get(), nullptr);
        if (sheet_ == nullptr) throw WorkbookError("a worksheet cannot be added", path_);
        sheet_used_ = 0;
        for (std::size_t c = 0; c < names_.size(); ++c) text(0, c, names_[c]);
    }

    // A cell format that shows a number as `pattern` (owned by the workbook).
    lxw_format* number_format(const char* pattern) {
        lxw_format* format = workbook_add_format(book_.get());
        if (format == nullptr) throw WorkbookError("a cell format cannot be added", path_);
        format_set_num_format(format, pattern);
        return format;
    }

    lxw_row_t row_number() const { return static_cast<lxw_row_t>(sheet_used_); }

    void number(lxw_row_t row, std::size_t c, double value, lxw_format* format = nullptr) {
        // A worksheet number cannot be NaN or infinite, so such a value leaves its cell empty.
        if (!std::isfinite(value)) return;
        check(worksheet_write_number(sheet_, row, static_cast<lxw_col_t>(c), value, format));
    }

    void text(lxw_row_t row, std::size_t c, std::string_view value) {
        // The library wants NUL-terminated text of at most Excel's length; a NUL inside goes in
        // as Excel's escape for it, as the library writes the other control characters.
        value = first_characters(value, k_max_text);
        scratch_.clear();
        for (const char ch : value) {
            if (ch == '\0') {
                scratch_ += "_x0000_";
            } else {
                scratch_ += ch;
            }
        }
        check(worksheet_write_string(sheet_, row, static_cast<lxw_col_t>(c), scratch_.c_str(),
                                     nullptr));
    }

    [[noreturn]] void refuse(std::size_t c, const std::string& what) const {
        throw util::TypeError("Excel cannot hold " + what + ": the column " +
                              (c < names_.size() ? names_[c] : std::to_string(c)));
    }

    void cell(const RowPlan& plan, std::size_t c, std::size_t r) {
        const Column& column = plan.batch().column(c);
        // Comes before the kind is looked at, so a column of a refused kind passes as long as its
        // values are all null.
        if (!column.is_valid(r)) return;  // a blank without a format is no cell
        const lxw_row_t row = row_number();
        switch (plan.cell(c)) {
            case Cell::null:
            case Cell::bytes:
                return;
            case Cell::boolean:
                check(worksheet_write_boolean(sheet_, row, static_cast<lxw_col_t>(c),
                                              column.data<std::uint8_t>()[r] != 0, nullptr));
                return;
            case Cell::int64:
            case Cell::int64_as_float:
                // Integers beyond 2^53 may round: 9,007,199,254,740,993 is stored as
                // 9,007,199,254,740,992.
                number(row, c, static_cast<double>(column.data<std::int64_t>()[r]));
                return;
            case Cell::uint64:
            case Cell::uint64_as_float:
                number(row, c, static_cast<double>(column.data<std::uint64_t>()[r]));
                return;
            case Cell::int128:
            case Cell::int128_decimal:
                number(row, c, static_cast<double>(column.data<Int128>()[r]));
                return;
            case Cell::uint128:
            case Cell::uint128_decimal:
                // The bits are read as unsigned before the conversion; otherwise values from 2^127
                // up would come out negative.
                number(
                    row, c,
                    static_cast<double>(static_cast<unsigned __int128>(column.data<Int128>()[r])));
                return;
            case Cell::float64:
            case Cell::float64_nan:
                number(row, c, column.data<double>()[r]);
                return;
            case Cell::decimal:
                number(row, c, decimal_to_double(column.data<Int128>()[r], column.type().scale));
                return;
            case Cell::text:
                text(row, c, column.text(r));
                return;
            case Cell::date:
                number(row, c, date_serial(column.data<std::int32_t>()[r]), date_);
                return;
            case Cell::time:
                number(row, c, time_serial(column.data<std::int64_t>()[r]), time_);
                return;
            case Cell::datetime:
            case Cell::datetime_nanos: {
                const DataType& type = column.type();
                if (type.aware) refuse(c, "date-times with a time zone");
                const Timestamp value =
                    to_timestamp(column.data<std::int64_t>()[r], type.unit, false, 0);
                // Only the microseconds are used; the nanoseconds below them are dropped.
                number(row, c, datetime_serial(value.value.micros), datetime_);
                return;
            }
            case Cell::interval:
                number(row, c, duration_serial(column.data<Interval>()[r]));
                return;
            case Cell::nested:
            case Cell::map_records:
                refuse(c, type_label(column.type().id));
        }
    }

    const std::string path_;
    const std::size_t sheet_rows_;
    util::CHandle<lxw_workbook*, lxw_workbook_free> book_;
    lxw_worksheet* sheet_ = nullptr;  // owned by book_
    // How the serial numbers of dates, date-times and times show; owned by book_.
    lxw_format* date_ = nullptr;
    lxw_format* datetime_ = nullptr;
    lxw_format* time_ = nullptr;
    std::size_t sheet_used_ = 0;  // rows of the current sheet after its names
    std::vector<std::string> names_;
    std::string scratch_;
};

}  // namespace

void write_xlsx_file(BatchStream& stream, const std::filesystem::path& path,
                     std::size_t sheet_rows) {
    Workbook book(path, sheet_rows);
    book.header(stream.schema());
    while (std::optional<Batch> batch = stream.next()) {
        // The plan is made anew for each batch, and the batch outlives it within the loop body.
        book.rows(RowPlan(*batch, stream.flavour(), Road::rows));
    }
    book.close();
}

std::unique_ptr<ResultWriter> make_xlsx_writer(BatchStream& stream, WriterHooks) {
    return std::make_unique<WholeFileWriter>(
        stream, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        [](BatchStream& rows, const std::filesystem::path& path) {
            // Failures leave as exceptions, so true is returned only once the workbook is closed.
            write_xlsx_file(rows, path);
            return true;
        });
}

}  // namespace vexa::data
