/*
 * Decides from a number format whether a stored number is a plain number, a date, a time or both,
 * and converts such serials into values or text. The format functions yield a FormatKind,
 * number_cell_kind maps it to the kind a Cell carries, and the serial itself stays in the cell
 * until to_value or cell_text is called. Both conversions go through serial_millis, so rounding to
 * the millisecond happens in one place. cell_text builds its date and time texts from to_value's
 * result, which keeps the two in agreement.
 */
#include "workbook/value.hpp"

#include <cmath>

#include "util/ascii.hpp"
#include "util/float_digits.hpp"
#include "util/text_forms.hpp"

namespace vexa::workbook {

FormatKind builtin_format_kind(std::int64_t id) {
    if (id >= 14 && id <= 17) return FormatKind::date;
    if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return FormatKind::time;
    if (id == 22) return FormatKind::datetime;
    return FormatKind::number;
}

// One pass collects three flags and the verdict comes after the loop, because an "m" can be judged
// only once the whole section has been seen. "yyyy-mm-dd hh:mm" gives datetime, "mmm" gives date
// and "mm:ss" gives time.
FormatKind custom_format_kind(std::string_view code) {
    bool month_or_minute = false, date = false, time = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;  // the first section decides
        if (c == '"') {
            const std::size_t end = code.find('"', i + 1);
            // An unclosed quote or bracket ends the scan, and the codes seen before it decide.
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (c == '[') {
            const std::size_t end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            // Elapsed hours, minutes and seconds are the one bracketed date code.
            const std::string_view inside = code.substr(i + 1, end - i - 1);
            // "[h]:mm" counts as time here, while "[Red]" is skipped whole; otherwise its "d"
            // would pass for a day code.
            if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos)
                time = true;
            i = end;
            continue;
        }
        if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is shown as it is (or is padding)
            continue;
        }
        switch (c) {
            case 'y':
            case 'Y':
            case 'd':
            case 'D':
            // Only the lower-case letter counts, so the exponent in "0.00E+00" leaves the format a
            // number.
            case 'e':
                date = true;
                break;
            case 'm':
            case 'M':
                month_or_minute = true;
                break;
            case 'h':
            case 'H':
            case 's':
            case 'S':
                time = true;
                break;
            case 'A':
            case 'a':
                // The "M" of the marker is still scanned afterwards and sets month_or_minute, but
                // with `time` set it no longer makes a date.
                if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" ||
                    code.substr(i, 3) == "A/P" || code.substr(i, 3) == "a/p")
                    time = true;
                break;
            case 'G':
            case 'g':
                // "General" contains an "e", which would otherwise mark a date. Skipping 6 here
                // and 1 in the loop header passes the whole word.
                if (util::ascii_lower(code.substr(i, 7)) == "general") i += 6;
                break;
            default:
                break;
        }
    }
    if (month_or_minute && !time) date = true;
    if (date && time) return FormatKind::datetime;
    if (date) return FormatKind::date;
    if (time) return FormatKind::time;
    return FormatKind::number;
}

CellKind number_cell_kind(FormatKind kind) {
    switch (kind) {
        case FormatKind::date:
            return CellKind::date;
        case FormatKind::time:
            return CellKind::time;
        case FormatKind::datetime:
            return CellKind::datetime;
        case FormatKind::number:
            break;
    }
    return CellKind::number;
}

namespace {

constexpr std::int64_t k_millis_per_day = 86'400'000;

// Milliseconds of a serial, rounded as Excel rounds what it shows.
std::int64_t serial_millis(double serial) {
    // std::llround has no specified result for NaN or infinity, so these count as serial 0.
    if (!std::isfinite(serial)) return 0;
    // Beyond the year 9999 nothing is a date; keep the arithmetic in range.
    serial = std::fmax(-1e7, std::fmin(serial, 1e7));
    // At the limit of 1e7 days this is 8.64e14 milliseconds, and still only 8.64e17 after the
    // callers multiply by 1000 for microseconds, which fits 64 bits.
    return std::llround(serial * static_cast<double>(k_millis_per_day));
}

}  // namespace

util::DateTime serial_to_datetime(double serial, DateSystem system) {
    util::Date epoch;
    if (system == DateSystem::d1904) {
        epoch = util::Date::from_civil(1904, 1, 1);
    } else if (serial < 61) {
        // The two epochs, one day apart, absorb the 1900-02-29 that Excel counts: serial 59 is
        // 1900-02-28 and serial 61 is 1900-03-01. The 1904 system starts later and needs no such
        // split.
        epoch = util::Date::from_civil(1899, 12, 31);
    } else {
        epoch = util::Date::from_civil(1899, 12, 30);
    }
    const std::int64_t millis = serial_millis(serial);
    return util::DateTime{epoch.days * util::k_micros_per_day + millis * 1000, std::nullopt};
}

util::Time serial_to_time(double serial) {
    // The remainder is taken after rounding, so a serial just below 1 that rounds up to a full day
    // becomes 00:00 rather than an out-of-range 24:00.
    std::int64_t millis = serial_millis(serial) % k_millis_per_day;
    // The remainder keeps the sign of the serial: -0.25 gives -21,600,000, which becomes
    // 64,800,000, or 18:00.
    if (millis < 0) millis += k_millis_per_day;
    return util::Time{millis * 1000};
}

data::Value to_value(const Cell& cell, DateSystem system) {
    switch (cell.kind) {
        case CellKind::empty:
            return data::Value();
        case CellKind::number:
            return data::Value(cell.number);
        case CellKind::text:
        case CellKind::error:
            return data::Value(cell.text);
        case CellKind::boolean:
            return data::Value(cell.number != 0);
        case CellKind::date: {
            const util::DateTime value = serial_to_datetime(cell.number, system);
            // A date format can hide a time of day. Serial 45296 becomes the date 2024-01-05, but
            // 45296.4375 stays a date-time at 10:30 so that the fraction is not lost.
            if (value.time().micros == 0) return data::Value(value.date());
            return data::Value(value);
        }
        case CellKind::time: {
            // Serial 0.4375 is the time 10:30, whereas 1.5 is a span of 36 hours and -0.25 one of
            // minus 6 hours; serial_to_time would wrap both into a single day.
            if (cell.number >= 0 && cell.number < 1)
                return data::Value(serial_to_time(cell.number));
            data::Interval span;
            span.micros = serial_millis(cell.number) * 1000;
            return data::Value(span);
        }
        case CellKind::datetime:
            return data::Value(serial_to_datetime(cell.number, system));
    }
    return data::Value();
}

std::string cell_text(const Cell& cell, DateSystem system) {
    switch (cell.kind) {
        case CellKind::empty:
            return {};
        case CellKind::number: {
            if (!std::isfinite(cell.number)) return util::py_repr(cell.number);
            std::string out;
            util::append_shortest(out, cell.number, -5, util::ExponentStyle::python);
            if (out.ends_with(".0")) out.resize(out.size() - 2);
            return out;
        }
        case CellKind::text:
        case CellKind::error:
            return cell.text;
        case CellKind::boolean:
            return cell.number != 0 ? "TRUE" : "FALSE";
        case CellKind::date:
        case CellKind::time:
        case CellKind::datetime: {
            // The value's type, not the cell's kind, picks the text form, since a date cell may
            // yield a date-time and a time cell a span.
            const data::Value value = to_value(cell, system);
            if (const auto* date = value.get_if<util::Date>()) return util::isoformat(*date);
            if (const auto* time = value.get_if<util::Time>()) return util::isoformat(*time);
            if (const auto* stamp = value.get_if<data::Timestamp>())
                return util::py_str(stamp->value);
            if (const auto* span = value.get_if<data::Interval>())
                return data::timedelta_text(*span);
            return {};
        }
    }
    return {};
}

}  // namespace vexa::workbook
