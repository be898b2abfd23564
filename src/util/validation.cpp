/*
 * Turns loosely typed JSON values into C++ values and collects the refusals as a report. Each
 * coerce function switches on the JSON type, hands texts to a parser, and returns either the value
 * or an Issue without location or input. Problems adds those two from its current path and the
 * caller's value, and ValidationError renders the finished list as text or JSON. Text numbers
 * share trim() and without_digit_separators(), so integers and floats accept the same blanks and
 * underscores.
 */
#include "util/validation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/text_forms.hpp"
#include "util/utf8.hpp"

namespace vexa::util {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t k_int_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_int_min = std::numeric_limits<std::int64_t>::min();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The range from tab to carriage return also takes in line feed, vertical tab and form feed,
// whatever the locale.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into `text`, so the caller's characters must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Drops each "_" that stands between two digits; nullopt when one stands anywhere else.
std::optional<std::string> without_digit_separators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "1_000" becomes "1000". In "1__0" the first underscore has no digit after it, so the
        // whole text is refused.
        if (text[i] != '_') {
            out += text[i];
        } else if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) ||
                   !is_digit(text[i + 1])) {
            return std::nullopt;
        }
    }
    return out;
}

Issue int_type() { return {"int_type", "Input should be a valid integer", nullptr}; }
Issue int_parsing() {
    return {"int_parsing", "Input should be a valid integer, unable to parse string as an integer",
            nullptr};
}

Checked<std::int64_t> int_from_double(double value) {
    // Must come before the fraction test: NaN differs from its own trunc() and would be reported
    // as having a fraction, while infinity would pass on to the range checks.
    if (!std::isfinite(value))
        return Issue{"finite_number", "Input should be a finite number", nullptr};
    if (value != std::trunc(value)) {
        return Issue{"int_from_float",
                     "Input should be a valid integer, got a number with a fractional part",
                     nullptr};
    }
    // 2^63 is the first double beyond the range.
    if (value >= 9223372036854775808.0) return int_range_issue(true, k_int_max);
    // -2^63 is exactly a double and is accepted. Both range checks must precede the cast, which is
    // undefined for a value that does not fit.
    if (value < -9223372036854775808.0) return int_range_issue(false, k_int_min);
    return static_cast<std::int64_t>(value);
}

std::optional<double> double_from_text(std::string_view raw) {
    auto cleaned = without_digit_separators(trim(raw));
    if (!cleaned) return std::nullopt;
    std::string_view number = *cleaned;
    // from_chars takes a leading minus only.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (!number.empty() && number.front() == '-') return std::nullopt;
    }
    if (number.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole text must be consumed, so "5x" is refused. An out-of-range number still counts as
    // consumed and goes on to the next test.
    if (end != number.data() + number.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: zero for a large negative exponent, else infinity.
        const auto e = number.find_first_of("eE");
        const bool tiny =
            e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return number.front() == '-' ? -magnitude : magnitude;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Only `a` is folded to lower case, and only its ASCII letters; `b` must already be lower case or
// it cannot match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// The parser's error text goes both at the end of the message and, alone, into ctx under "error".
Issue parsing_issue(std::string type, std::string_view lead, std::string_view error) {
    return {std::move(type), std::string(lead) + std::string(error),
            Json{{"error", std::string(error)}}};
}

std::string python_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "NoneType";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::binary:
            return "bytes";
    }
    return "object";
}

// Long input reprs are cut in the middle, as Python's validation report cuts them.
std::string shortened(const std::string& text) {
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8(text, pos).length) {
        starts.push_back(pos);
    }
    if (starts.size() <= 50) return text;
    // Cutting at character offsets keeps multi-byte characters whole. A text of 60 characters
    // keeps the first 25 and, from starts[36], the last 24; with the dots that makes 52. Up to 50
    // characters pass unchanged.
    return text.substr(0, starts[25]) + "..." + text.substr(starts[starts.size() - 24]);
}

// JSON has no NaN or infinities: such numbers of a refused input are shown by the literals a
// request body writes them with, as texts.
void show_non_finite(Json& value) {
    // Works in place and descends through arrays and objects, so call it on a copy when the
    // original numbers are still needed.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            value = "NaN";
        } else if (std::isinf(number)) {
            value = number < 0 ? "-Infinity" : "Infinity";
        }
    } else if (value.is_structured()) {
        for (Json& item : value) show_non_finite(item);
    }
}

}  // namespace

Json ErrorDetail::to_json() const {
    Json out{{"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}};
    // Changes the copy inside `out`; the stored input keeps its numbers. Without this step the
    // JSON library would write NaN and infinities as null.
    show_non_finite(out["input"]);
    if (!ctx.is_null()) out["ctx"] = ctx;
    return out;
}

Checked<std::int64_t> parse_int(std::string_view raw) {
    auto digits = without_digit_separators(trim(raw));
    // The empty test guards the front() calls below, which need at least one character.
    if (!digits || digits->empty()) return int_parsing();
    std::string_view number = *digits;
    const bool negative = number.front() == '-';
    if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
    // Only one sign has been removed, so "+-5" still holds "-5" here and fails the digit test, as
    // does a lone sign.
    if (number.empty() || !std::all_of(number.begin(), number.end(), is_digit)) {
        return int_parsing();
    }
    // Read the magnitude as unsigned so that the most negative value is taken too.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    // A negative number may have a magnitude of 2^63, a positive one only 2^63 - 1. Thus
    // "-9223372036854775808" is accepted and the same digits without the sign are refused.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::uint64_t{k_int_max};
    // On overflow from_chars leaves `magnitude` at 0, so the error code has to be tested as well
    // as the limit.
    if (ec == std::errc::result_out_of_range || magnitude > limit) {
        return negative ? int_range_issue(false, k_int_min) : int_range_issue(true, k_int_max);
    }
    // Subtracting in unsigned arithmetic wraps without overflow: a magnitude of 5 becomes 2^64 -
    // 5, which converts to -5. Negating a signed value would overflow for 2^63.
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

Checked<std::int64_t> coerce_int(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // The JSON parser stores non-negative integers as unsigned, so ordinary positive
            // numbers come this way and need the upper bound checked before the cast.
            if (u > static_cast<std::uint64_t>(k_int_max)) return int_range_issue(true, k_int_max);
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float:
            return int_from_double(value.get<double>());
        case Json::value_t::boolean:
            return std::int64_t{value.get<bool>() ? 1 : 0};
        case Json::value_t::string: {
            // A fraction of zeros only ("5.0", "5.") still writes a whole number.
            std::string_view text = trim(value.get_ref<const std::string&>());
            if (auto point = text.find('.'); point != std::string_view::npos) {
                // "5.0" and "5." go on as "5", while "5.10" and "5.0e1" are refused for what
                // follows the point. ".0" leaves an empty text, which parse_int() refuses.
                if (text.substr(point + 1).find_first_not_of('0') != std::string_view::npos) {
                    return int_parsing();
                }
                text = text.substr(0, point);
            }
            return parse_int(text);
        }
        default:
            return int_type();
    }
}

Checked<double> coerce_float(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        // The condition tests whether a number was read, not its value, so the text "0" succeeds
        // with 0.0.
        if (auto number = double_from_text(value.get_ref<const std::string&>())) return *number;
        return Issue{"float_parsing",
                     "Input should be a valid number, unable to parse string as a number", nullptr};
    }
    return Issue{"float_type", "Input should be a valid number", nullptr};
}

Checked<bool> coerce_bool(const Json& value) {
    const Issue parsing{"bool_parsing",
                        "Input should be a valid boolean, unable to interpret input", nullptr};
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) {
        // Comparing as double lets 1 and 1.0 both mean true; 0.5, 2 and NaN match neither value
        // and are refused.
        const double number = value.get<double>();
        if (number == 0) return false;
        if (number == 1) return true;
        return parsing;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // The words are in lower case because equals_ignoring_case() folds only its first
        // argument. The text is not trimmed, so " true" with a leading blank is refused.
        for (std::string_view word : {"0", "off", "f", "false", "n", "no"}) {
            if (equals_ignoring_case(text, word)) return false;
        }
        for (std::string_view word : {"1", "on", "t", "true", "y", "yes"}) {
            if (equals_ignoring_case(text, word)) return true;
        }
        return parsing;
    }
    return Issue{"bool_type", "Input should be a valid boolean", nullptr};
}

Checked<std::string> coerce_str(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return Issue{"string_type", "Input should be a valid string", nullptr};
}

// Tries the plain date form first and falls back to a date-time, which is accepted only if its
// time of day is zero.
Checked<Date> coerce_date(const Json& value) {
    constexpr std::string_view k_lead = "Input should be a valid date in the format YYYY-MM-DD, ";
    const Issue inexact{"date_from_datetime_inexact",
                        "Datetimes provided to dates should have zero time - e.g. be exact dates",
                        nullptr};
    std::optional<DateTime> instant;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        auto date = parse_date(text);
        if (date) return *date.value;
        instant = parse_datetime(text).value;
        // When both parsers refuse the text, the message carries the date parser's error, since a
        // date was asked for.
        if (!instant) return parsing_issue("date_parsing", k_lead, date.error);
    } else if (value.is_number()) {
        auto unix = datetime_from_unix(value.get<double>());
        if (!unix) return parsing_issue("date_parsing", k_lead, unix.error);
        instant = unix.value;
    } else {
        return Issue{"date_type", "Input should be a valid date", nullptr};
    }
    // A date-time at 10:00 ends here instead of silently losing its time.
    if (instant->time().micros != 0) return inexact;
    return instant->date();
}

Checked<Time> coerce_time(const Json& value) {
    constexpr std::string_view k_lead = "Input should be in a valid time format, ";
    if (value.is_string()) {
        auto time = parse_time(value.get_ref<const std::string&>());
        if (time) return *time.value;
        return parsing_issue("time_parsing", k_lead, time.error);
    }
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // too.
        if (!(seconds >= 0 && seconds < 86'400)) {
            return parsing_issue("time_parsing", k_lead,
                                 "time in seconds should be less than 86400");
        }
        // Time counts microseconds, so 1.5 seconds becomes 1500000. Rounding rather than
        // truncating absorbs the small binary error of the product.
        return Time{static_cast<std::int64_t>(std::llround(seconds * 1e6))};
    }
    return Issue{"time_type", "Input should be a valid time", nullptr};
}

Checked<DateTime> coerce_datetime(const Json& value) {
    constexpr std::string_view k_lead = "Input should be a valid datetime, ";
    // Both input forms fill the same result, so success and failure are handled once below.
    Parsed<DateTime> parsed;
    if (value.is_string()) {
        parsed = parse_datetime(value.get_ref<const std::string&>());
    } else if (value.is_number()) {
        parsed = datetime_from_unix(value.get<double>());
    } else {
        return Issue{"datetime_type", "Input should be a valid datetime", nullptr};
    }
    if (parsed) return *parsed.value;
    return parsing_issue("datetime_parsing", k_lead, parsed.error);
}

Issue enum_issue(std::span<const std::string_view> texts) {
    std::string expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The last of several texts is joined with " or ", the earlier ones with a comma: three
        // give 'a', 'b' or 'c', two give 'a' or 'b', and a single one stands alone.
        if (i > 0) expected += i + 1 == texts.size() ? " or " : ", ";
        expected += py_repr(texts[i]);
    }
    return {"enum", "Input should be " + expected, Json{{"expected", expected}}};
}

Issue model_type_issue(std::string_view record_name) {
    return {"model_type",
            "Input should be a valid dictionary or instance of " + std::string(record_name),
            Json{{"class_name", record_name}}};
}

// The bound is passed as JSON so that the same value can be written into the message with dump()
// and stored as a number in ctx.
Issue int_range_issue(bool too_large, const Json& bound) {
    if (too_large) {
        return {"less_than_equal", "Input should be less than or equal to " + bound.dump(),
                Json{{"le", bound}}};
    }
    return {"greater_than_equal", "Input should be greater than or equal to " + bound.dump(),
            Json{{"ge", bound}}};
}

void Problems::add(const Issue& issue, const Json& input) {
    // The location is copied now, so the Scope objects that describe it must still be alive at
    // this call. The input is copied as well.
    list_.push_back(ErrorDetail{issue.type, location(), issue.msg, input, issue.ctx});
}

void Problems::add(std::string type, std::string msg, const Json& input, Json ctx) {
    list_.push_back(
        ErrorDetail{std::move(type), location(), std::move(msg), input, std::move(ctx)});
}

void Problems::append(std::vector<ErrorDetail> details) {
    for (auto& detail : details) list_.push_back(std::move(detail));
}

// Lists the constructor's prefix first, then the steps of the open scopes from outermost to
// innermost.
Json Problems::location() const {
    Json loc = Json::array();
    for (const auto& step : path_) loc.push_back(step);
    return loc;
}

// The base class is initialised first, so render() reads `title` and `errors` before the members
// below move them away.
ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors,
                                 std::source_location where)
    : Error(where, {}, render(title, errors)),
      title_(std::move(title)),
      errors_(std::move(errors)) {}

Json ValidationError::errors_json() const {
    Json out = Json::array();
    for (const auto& detail : errors_) out.push_back(detail.to_json());
    return out;
}

std::string ValidationError::render(std::string_view title,
                                    const std::vector<ErrorDetail>& errors) {
    std::string out = std::to_string(errors.size()) + " validation error" +
                      (errors.size() == 1 ? "" : "s") + " for " + std::string(title);
    for (const auto& detail : errors) {
        out += '\n';
        // A problem without a location gets no location line, only its message.
        if (!detail.loc.empty()) {
            bool first = true;
            for (const auto& step : detail.loc) {
                if (!first) out += '.';
                first = false;
                // Names are written without the quotes dump() would add, and indices as numbers,
                // so ["options", 0] reads "options.0".
                out += step.is_string() ? step.get<std::string>() : step.dump();
            }
            out += '\n';
        }
        out += "  " + detail.msg + " [type=" + detail.type +
               ", input_value=" + shortened(py_repr(detail.input)) +
               ", input_type=" + python_type_name(detail.input) + "]";
    }
    return out;
}

}  // namespace vexa::util
