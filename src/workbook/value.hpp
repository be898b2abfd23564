#pragma once
// The cell values of a workbook as every workbook reader hands them out (xlsx, xlsb), and the
// rules that turn Excel's stored numbers into dates and times.
//
// Excel keeps every date and time as a number of days (a serial) whose meaning comes from the
// cell's number format: a format whose codes name days, months or years shows a date, one that
// names hours or seconds a time, one with both a date-time. The built-in formats 14 to 22 and
// 45 to 47 are such formats; a custom format is one when a date or time code stands outside its
// quoted texts, bracketed parts ([Red], [$-409]) and escaped characters. Serials count from
// 1899-12-30 (with Excel's 1900-02-29 that never was) or, in a workbook of the 1904 system, from
// 1904-01-01.
//
// Error cells ("#N/A", "#DIV/0!", ...) are a kind of their own: a cell that shows an error holds
// no number or text, and a reader must not take its text for data of a text column by accident.
//
// Plain values, safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/value.hpp"
#include "util/datetime.hpp"

namespace vexa::workbook {

enum class CellKind : std::uint8_t {
    empty,     //!< no cell, or a cell without a value
    number,    //!< `number`, shown as a number
    text,      //!< `text`
    boolean,   //!< `number` is 0 or 1
    error,     //!< `text` is the error's name: "#N/A", "#DIV/0!"...
    date,      //!< `number` is a serial shown as a date
    time,      //!< `number` is a serial shown as a time of day (or a span of hours)
    datetime,  //!< `number` is a serial shown as a date with a time
};

struct Cell {
    CellKind kind = CellKind::empty;
    double number = 0;
    std::string text;

    [[nodiscard]] bool empty() const { return kind == CellKind::empty; }
    void clear() {
        kind = CellKind::empty;
        number = 0;
        text.clear();
    }
    friend bool operator==(const Cell&, const Cell&) = default;
};

//! The error names Excel writes; a reader keeps any other error text as it stands.
inline constexpr std::string_view k_error_names[] = {
    "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#GETTING_DATA"};

enum class DateSystem : std::uint8_t { d1900, d1904 };

//! What a number format makes of a number.
enum class FormatKind : std::uint8_t { number, date, time, datetime };

//! The kind of the built-in number format `id` (14-17 date, 18-21 and 45-47 time, 22
//! date-time, everything else number).
[[nodiscard]] FormatKind builtin_format_kind(std::int64_t id);
//! The kind of a custom format code, read from its first section: date and time codes (y, m,
//! d, h, s, and AM/PM) count only outside quoted texts, brackets and escapes; "m" is a month
//! unless an hour or second code stands in the same section.
[[nodiscard]] FormatKind custom_format_kind(std::string_view code);

//! The cell kind of a number shown in a format of `kind`.
[[nodiscard]] CellKind number_cell_kind(FormatKind kind);

//! The date and time of a serial, to the millisecond (Excel's own precision). Serials of the
//! 1900 system below 61 count from 1899-12-31, so that serial 1 is 1900-01-01.
[[nodiscard]] util::DateTime serial_to_datetime(double serial, DateSystem system);
//! The time of day of a serial's fraction, to the millisecond.
[[nodiscard]] util::Time serial_to_time(double serial);

//! A cell as one boxed value: numbers as floats, texts, booleans, dates as dates, date-times as
//! date-times, times of day as times (a time serial outside one day, an elapsed time, as a
//! span), errors as their name (data::Value has no error kind; the name is what the sheet
//! shows), empty as none.
[[nodiscard]] data::Value to_value(const Cell& cell, DateSystem system);

//! A cell as the sheet would show it in a plain text form: numbers in their shortest exact
//! decimal form ("1", "0.1", "1e+20"), TRUE / FALSE, dates "2024-01-05", date-times
//! "2024-01-05 10:30:00" (".ffffff" when there are milliseconds), times "10:30:00", spans as
//! timedelta texts, errors and texts as they are, empty as "".
[[nodiscard]] std::string cell_text(const Cell& cell, DateSystem system);

}  // namespace vexa::workbook
