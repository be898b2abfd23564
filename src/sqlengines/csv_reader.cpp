/*
 * Turns CSV text into typed rows and reports the first place where it stops being readable. An
 * argument mapping is checked into CsvReadOptions, CsvTokenizer cuts UTF-8 text into records by
 * those options, and scan_csv_layout takes column names from the header record and types from the
 * records after it. The preview and the content check then pass single fields through csv_value,
 * using the columns that csv_selected_columns picks. The tokenizer holds only a view of its text,
 * so the caller keeps the buffer alive and calls continue_with after changing it. Whether the text
 * is complete decides if a cut-off record is an error or a request for more.
 */
#include "sqlengines/csv_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <unordered_map>

#include "sqlengines/csv_encoding.hpp"
#include "util/ascii.hpp"
#include "util/datetime.hpp"
#include "util/known_error.hpp"
#include "util/utf8.hpp"

namespace vexa::sqlengines {

namespace {

// Counted in bytes, not characters. The error text in from_arguments spells the same number out,
// so both change together.
constexpr std::size_t k_max_comment_prefix = 5;

[[noreturn]] void bad_argument(const std::string& text) { throw util::KnownError(text); }

// A missing argument and a JSON null are the same to every caller: both give nullptr. The pointer
// goes into `arguments` and lives no longer than that mapping.
const nlohmann::ordered_json* argument(const util::JsonObject& arguments, std::string_view name) {
    const auto found = arguments.find(name);
    return found == arguments.end() || found->second.is_null() ? nullptr : &found->second;
}

// An absent option gives an empty text, so a caller for which absent and empty differ (quote_char,
// for one) has to ask argument() first.
std::string text_argument(const util::JsonObject& arguments, std::string_view name) {
    const nlohmann::ordered_json* value = argument(arguments, name);
    if (value == nullptr) return {};
    if (!value->is_string()) bad_argument("Option " + std::string(name) + " must be a text");
    return value->get<std::string>();
}

bool bool_argument(const util::JsonObject& arguments, std::string_view name) {
    const nlohmann::ordered_json* value = argument(arguments, name);
    if (value == nullptr) return false;
    if (!value->is_boolean())
        bad_argument("Option " + std::string(name) + " must be true or false");
    return value->get<bool>();
}

// One row ties the three spellings of a type together. Lookups compare exactly, letter case
// included, and fall back to string when no row matches, so a new type without a row here would
// silently be read as text.
struct CsvTypeNames {
    std::string_view dtype;   // the load schema's name
    std::string_view reader;  // the reader's column type
    CsvType type;
};
constexpr CsvTypeNames k_type_names[] = {{"int", "Int64", CsvType::int64},
                                         {"float", "Float64", CsvType::float64},
                                         {"string", "String", CsvType::string},
                                         {"boolean", "Boolean", CsvType::boolean},
                                         {"datetime", "Datetime", CsvType::datetime},
                                         {"date", "Date", CsvType::date},
                                         {"duration", "Duration", CsvType::duration}};

// Expects the reader's spelling: "Int64" gives int64, while the load schema's "int" matches no row
// and gives string.
CsvType type_of_reader_name(std::string_view name) {
    for (const CsvTypeNames& names : k_type_names)
        if (names.reader == name) return names.type;
    return CsvType::string;
}

// An empty text is not a number; without this test the loop would accept it, and a lone "-" would
// pass is_int_text.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// [-+]?((\d*P\d+)([eE][-+]?\d+)?|inf|NaN|(\d+)[eE][-+]?\d+|\d+P)  with P the decimal point.
bool is_float_text(std::string_view s, char point) {
    // The sign goes first, so "-inf" and "+NaN" pass the next test too. Those words are matched in
    // exactly this letter case.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s == "inf" || s == "NaN") return true;
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    auto exponent = [&] {
        // `i` may already have moved when this fails, for example past the "e" of "1e". That does
        // no harm, because both callers return false at once in that case.
        if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        return digits() > 0;
    };
    const std::size_t whole = digits();
    if (i < s.size() && s[i] == point) {
        ++i;
        const std::size_t fraction = digits();
        // Digits before the point are enough only if nothing follows: "12." passes, while "." has
        // no digit and "12.e5" has text left over.
        if (fraction == 0) return whole > 0 && i == s.size();  // "12."
        if (i == s.size()) return true;
        return exponent() && i == s.size();
    }
    // Without a point an exponent is required. "1e5" is a float, but "15" is refused here and left
    // to is_int_text, so that whole numbers are not inferred as floats.
    return whole > 0 && exponent() && i == s.size();
}

bool is_int_text(std::string_view s) {
    // Only a minus is taken off. "+5" is therefore no integer, and having neither point nor
    // exponent it is no float either, so it is inferred as text.
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    return all_digits(s);
}

std::optional<std::int64_t> read_int(std::string_view s) {
    if (!is_int_text(s)) return std::nullopt;
    std::int64_t value = 0;
    // The text is known to be digits by now, so what can still fail is the range:
    // "9223372036854775807" reads, one more gives nullopt. infer_csv_field relies on this to turn
    // oversized integers into text.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Accepts more than is_float_text does: "12" reads as 12.0, which a float column needs when
// inference saw integers and floats mixed in it.
std::optional<double> read_float(std::string_view s, bool decimal_comma) {
    std::string text(s);
    if (decimal_comma)
        for (char& c : text)
            if (c == ',') c = '.';
    std::string_view view = text;
    // std::from_chars does not take a leading plus, though the inference counts "+1.5" as a float.
    if (!view.empty() && view[0] == '+') view.remove_prefix(1);
    if (view.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] =
        std::from_chars(view.data(), view.data() + view.size(), value, std::chars_format::general);
    // The whole field must be used up. With decimal_comma "1,234,5" becomes "1.234.5", reading
    // stops at the second point, and the field is refused.
    if (end != view.data() + view.size()) return std::nullopt;
    // On a range error from_chars leaves `value` untouched, so strtod supplies the limit instead:
    // "1e999" becomes infinity and "1e-999" becomes 0, rather than a parse failure.
    if (error == std::errc::result_out_of_range) return std::strtod(text.c_str(), nullptr);
    if (error != std::errc()) return std::nullopt;
    return value;
}

// Counts the bytes that begin a UTF-8 character, skipping continuation bytes (10xxxxxx). `from`
// and `to` are byte positions; "é," spans three bytes and counts as 2.
std::int64_t characters_between(std::string_view text, std::size_t from, std::size_t to) {
    std::int64_t count = 0;
    for (std::size_t i = from; i < to; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u) ++count;
    return count;
}

}  // namespace

// Builds the error without throwing it; the callers throw. csv_malformed(3, 5, 20) reads "expected
// 3 rows, actual 3 rows, in chunk starting at byte offset 20, length 5", with the line standing in
// both row places.
ComputeError csv_malformed(std::int64_t line, std::int64_t position, std::uint64_t line_offset) {
    return ComputeError("CSV malformed: expected " + std::to_string(line) + " rows, actual " +
                        std::to_string(line) + " rows, in chunk starting at byte offset " +
                        std::to_string(line_offset) + ", length " + std::to_string(position));
}

// The view returned points at a string literal, so it may be kept for as long as the program runs.
std::string_view csv_reader_type_of_dtype(std::string_view dtype) {
    for (const CsvTypeNames& names : k_type_names)
        if (names.dtype == dtype) return names.reader;
    return "String";
}

std::string_view csv_type_name(CsvType type) {
    switch (type) {
        case CsvType::int64:
            return "i64";
        case CsvType::float64:
            return "f64";
        case CsvType::string:
            return "str";
        case CsvType::boolean:
            return "bool";
        case CsvType::datetime:
            return "datetime[μs]";
        case CsvType::date:
            return "date";
        case CsvType::duration:
            return "duration[μs]";
    }
    return "str";
}

CsvReadOptions CsvReadOptions::from_arguments(const util::JsonObject& arguments) {
    CsvReadOptions options;
    // Asked for first, because text_argument would turn an absent separator into an empty text,
    // which the size test below refuses; absent has to keep the default comma.
    if (argument(arguments, "separator") != nullptr) {
        const std::string separator = text_argument(arguments, "separator");
        // The size is in bytes, so a single non-ASCII character such as "é" is refused: the
        // tokenizer compares one char at a time.
        if (separator.size() != 1 || separator == "\n" || separator == "\r")
            bad_argument("Option separator must be a single byte other than a line break");
        options.separator = separator[0];
    }
    if (argument(arguments, "quote_char") != nullptr) {
        const std::string quote = text_argument(arguments, "quote_char");
        if (quote.size() > 1 || quote == "\n" || quote == "\r")
            bad_argument("Option quote_char must be a single byte other than a line break");
        // An empty quote_char switches quoting off, whereas an absent one keeps the default double
        // quote.
        options.quote_char = quote.empty() ? std::nullopt : std::optional<char>(quote[0]);
    }
    options.comment_prefix = text_argument(arguments, "comment_prefix");
    if (options.comment_prefix.size() > k_max_comment_prefix)
        bad_argument("Option comment_prefix must be at most 5 bytes");
    if (argument(arguments, "encoding") != nullptr)
        options.encoding = text_argument(arguments, "encoding");
    options.ignore_errors = bool_argument(arguments, "ignore_errors");
    options.decimal_comma = bool_argument(arguments, "decimal_comma");
    // Compared after the separator has been settled, so decimal_comma without any separator
    // argument fails as well: the default is a comma.
    if (options.decimal_comma && options.separator == ',')
        bad_argument("Option decimal_comma cannot be combined with the separator ','");
    if (options.quote_char && options.quote_char == options.separator)
        bad_argument("Option quote_char must differ from the separator");
    if (const nlohmann::ordered_json* skip = argument(arguments, "skip_rows")) {
        if (!skip->is_number_integer() || skip->get<std::int64_t>() < 0)
            bad_argument("Option header_row must be a positive integer");
        options.skip_rows = skip->get<std::int64_t>();
    }
    const nlohmann::ordered_json* names = argument(arguments, "new_columns");
    const nlohmann::ordered_json* indexes = argument(arguments, "columns");
    const nlohmann::ordered_json* types = argument(arguments, "schema_overrides");
    // The two lists run in parallel and the types are looked up by the new name. Columns [2, 0]
    // with new_columns ["b", "a"] and overrides {"a": "Int64"} give file column 2 as text "b",
    // then file column 0 as integer "a". Overrides without the lists have no effect, and two empty
    // lists leave `columns` empty, which means every column.
    if (names != nullptr || indexes != nullptr) {
        if (names == nullptr || indexes == nullptr || !names->is_array() || !indexes->is_array() ||
            names->size() != indexes->size() || (types != nullptr && !types->is_object()))
            bad_argument("Invalid load schema");
        for (std::size_t i = 0; i < names->size(); ++i) {
            const auto& name = (*names)[i];
            const auto& index = (*indexes)[i];
            // An upper bound cannot be checked here, as the file's width is not known yet;
            // csv_selected_columns does that.
            if (!name.is_string() || !index.is_number_integer() || index.get<std::int64_t>() < 0)
                bad_argument("Invalid load schema");
            CsvColumnChoice column{index.get<std::int64_t>(), name.get<std::string>(),
                                   CsvType::string};
            // contains() has to come first: operator[] on a const JSON object requires the key to
            // exist. A column without a textual override stays a string.
            if (types != nullptr && types->contains(column.name) &&
                (*types)[column.name].is_string())
                column.type = type_of_reader_name((*types)[column.name].get<std::string>());
            options.columns.push_back(std::move(column));
        }
    }
    return options;
}

// ---- tokenizer ----

CsvTokenizer::CsvTokenizer(std::string_view text, bool complete, const CsvReadOptions& options)
    : text_(text),
      complete_(complete),
      separator_(options.separator),
      quote_(options.quote_char),
      comment_(options.comment_prefix) {
    // The line start moves along with the position, so the first field of the first line is still
    // at character 1. Record offsets do count the mark: the first record is at byte 3.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = line_start_ = 3;
}

// Runs only where a record may begin, so the prefix inside a quoted field, even at the start of a
// line, stays data. Skipped lines still count in line_, which keeps the line numbers in errors
// those of the file.
void CsvTokenizer::skip_comment_lines() {
    while (!comment_.empty() && text_.substr(pos_).starts_with(comment_)) {
        const std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) {
            if (!complete_) return;  // the caller sees an incomplete record
            pos_ = line_start_ = text_.size();
            return;
        }
        pos_ = line_start_ = end + 1;
        ++line_;
    }
}

// Old text is not looked at, so the caller may already have changed the buffer behind it. base_
// and line_start_ are moved by the old pos_ and must be updated before it is reset: with base_ 0
// and pos_ 100, record offsets go on from 100.
void CsvTokenizer::continue_with(std::string_view text, bool complete) {
    base_ += pos_;
    line_start_ = line_start_ >= pos_ ? line_start_ - pos_ : 0;
    pos_ = 0;
    text_ = text;
    complete_ = complete;
}

CsvTokenizer::Next CsvTokenizer::next(CsvRecord& out) {
    skip_comment_lines();
    if (pos_ >= text_.size()) return Next::end;
    // skip_comment_lines stops in front of a comment line whose end is not in the text yet.
    // Without this test the part at hand would be read as a record.
    if (!comment_.empty() && !complete_ && text_.substr(pos_).starts_with(comment_))
        return Next::incomplete;
    out.fields.clear();
    out.quoted.clear();
    out.starts.clear();
    out.line = line_;
    out.offset = base_ + pos_;
    out.empty_line = text_[pos_] == '\n' || text_.substr(pos_).starts_with("\r\n");
    // The scan works on copies, and the members change only once the record is whole. After
    // `incomplete` or an exception the tokenizer still stands at the record's start and can read
    // it again from longer text; `out` may be partly filled by then.
    std::size_t pos = pos_;
    std::size_t line_start = line_start_;
    std::int64_t line = line_;
    std::string field;
    while (true) {
        field.clear();
        bool quoted = false;
        // Counted from the start of the line the field begins on, which after a multi-line quoted
        // field is not the record's first line. In "é,b" the second field starts at byte index 3
        // but at character 3 counted from 1.
        out.starts.push_back(characters_between(text_, line_start, pos) + 1);
        // A quote character matters only as the first character of a field; in a"b" it is ordinary
        // text.
        if (quote_ && pos < text_.size() && text_[pos] == *quote_) {
            quoted = true;
            // The opening quote's place is kept because errors point there, not at the spot,
            // possibly many lines later, where the scan gave up.
            const std::size_t open = pos;
            const std::int64_t open_line = line;
            const std::size_t open_line_start = line_start;
            ++pos;
            while (true) {
                if (pos >= text_.size()) {
                    if (!complete_) return Next::incomplete;
                    throw csv_malformed(open_line,
                                        characters_between(text_, open_line_start, open) + 1,
                                        base_ + open_line_start);
                }
                const char c = text_[pos];
                if (c == *quote_) {
                    // A doubled quote stands for one and does not close the field: "a""b" reads as
                    // a"b.
                    if (pos + 1 < text_.size() && text_[pos + 1] == *quote_) {
                        field += c;
                        pos += 2;
                        continue;
                    }
                    // Two bytes after the quote are needed to judge it: the first could make it a
                    // doubled quote, and a CR counts as a line end only with the LF behind it.
                    // With fewer in a partial text the decision waits.
                    if (pos + 2 >= text_.size() && !complete_) return Next::incomplete;
                    ++pos;
                    // Only the end of the field may follow the closing quote: DuckDB, which
                    // loads the file, refuses anything else as an unterminated quote.
                    const std::string_view after = text_.substr(pos);
                    // "a"x is refused here. A lone CR passes only as the last byte of a complete
                    // text.
                    if (!after.empty() && after[0] != separator_ && after[0] != '\n' &&
                        !after.starts_with("\r\n") && after != "\r")
                        throw csv_malformed(open_line,
                                            characters_between(text_, open_line_start, open) + 1,
                                            base_ + open_line_start);
                    break;
                }
                // Line breaks inside quotes are counted too; otherwise each later line number and
                // character position would be off.
                if (c == '\n') {
                    ++line;
                    line_start = pos + 1;
                }
                field += c;
                ++pos;
            }
        }
        // The unquoted field, or what follows a closing quote, up to the separator or line end.
        const std::size_t from = pos;
        while (pos < text_.size() && text_[pos] != separator_ && text_[pos] != '\n') ++pos;
        // In a partial text the field, or the CR and LF ending it, could continue in the next
        // piece.
        if (pos >= text_.size() && !complete_) return Next::incomplete;
        std::size_t to = pos;
        // The CR is dropped only in front of a line break or the end of the text; in front of a
        // separator it stays part of the field. It also removes the CR left over after a closing
        // quote, so nothing is appended to a quoted field.
        if (to > from && text_[to - 1] == '\r' && (pos >= text_.size() || text_[pos] == '\n')) --to;
        field.append(text_.substr(from, to - from));
        out.fields.push_back(field);
        out.quoted.push_back(quoted);
        // Going round again after a separator gives a trailing one its empty field: "a," has two
        // fields, the second empty.
        if (pos < text_.size() && text_[pos] == separator_) {
            ++pos;
            continue;
        }
        if (pos < text_.size()) {  // the line break
            ++pos;
            ++line;
            line_start = pos;
        }
        break;
    }
    // Commits the record: offset() is now just behind it, which for_each_csv_record uses to cut
    // out its text.
    pos_ = pos;
    line_start_ = line_start;
    line_ = line;
    return Next::record;
}

// ---- header names and inference ----

std::vector<std::string> csv_header_names(const std::vector<std::string>& fields) {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::int64_t> seen;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string name = fields[i].empty() ? "column_" + std::to_string(i + 1) : fields[i];
        // `count` is how often the name came before. Three columns "a" give "a", "a_duplicated_0"
        // and "a_duplicated_1". Generated names take part: a header "column_2" followed by an
        // empty field gives "column_2" and "column_2_duplicated_0".
        const std::int64_t count = seen[name]++;
        if (count > 0) name += "_duplicated_" + std::to_string(count - 1);
        names.push_back(std::move(name));
    }
    return names;
}

std::optional<CsvType> infer_csv_field(std::string_view field, bool quoted, bool decimal_comma) {
    // Tested before emptiness, so a quoted empty field makes its column text, while an unquoted
    // one says nothing about the type.
    if (quoted) return CsvType::string;
    if (field.empty()) return std::nullopt;
    if (util::ascii_lower(field) == "true" || util::ascii_lower(field) == "false")
        return CsvType::boolean;
    if (is_float_text(field, decimal_comma ? ',' : '.')) return CsvType::float64;
    // An integer beyond 64 bits becomes text rather than a float, which keeps all its digits.
    if (is_int_text(field)) return read_int(field) ? CsvType::int64 : CsvType::string;
    return CsvType::string;
}

// Only sets flags, so the order of the rows has no influence on the column's type, and a null
// leaves everything as it was.
void CsvTypeInference::add(std::string_view field, bool quoted) {
    const std::optional<CsvType> type = infer_csv_field(field, quoted, decimal_comma_);
    if (!type) return;
    switch (*type) {
        case CsvType::int64:
            seen_int_ = true;
            break;
        case CsvType::float64:
            seen_float_ = true;
            break;
        case CsvType::boolean:
            seen_bool_ = true;
            break;
        // Inference yields no dates or durations; those columns come only from a load schema, and
        // such fields count as text here.
        default:
            seen_text_ = true;
            break;
    }
}

// The order of the tests is the rule. "1" and "2.5" set two flags and the float test comes first,
// giving float64; "true" and "1" are caught by the first line and give text.
CsvType CsvTypeInference::type() const {
    if (seen_text_ || (seen_bool_ && (seen_int_ || seen_float_))) return CsvType::string;
    if (seen_float_) return CsvType::float64;
    if (seen_int_) return CsvType::int64;
    if (seen_bool_) return CsvType::boolean;
    return CsvType::string;
}

data::Value csv_value(std::string_view field, CsvType type, bool decimal_comma, bool ignore_errors,
                      std::string_view column_name, std::int64_t column_number) {
    // Applies to text columns as well: an empty string does not come out as a value but as null.
    if (field.empty()) return data::Value::null();
    // Stays unset when the field does not read as the type. That is kept apart from null, because
    // the end of the function chooses between null and an exception.
    std::optional<data::Value> value;
    switch (type) {
        case CsvType::string:
        // A duration is passed on as its text, unchecked, so like a string it cannot fail here.
        case CsvType::duration:
            value = data::Value(field);
            break;
        case CsvType::int64:
            if (const auto number = read_int(field)) value = data::Value(*number);
            break;
        case CsvType::float64:
            if (const auto number = read_float(field, decimal_comma)) value = data::Value(*number);
            break;
        case CsvType::boolean:
            if (util::ascii_lower(field) == "true") value = data::Value(true);
            if (util::ascii_lower(field) == "false") value = data::Value(false);
            break;
        case CsvType::date:
            if (const auto date = util::parse_date(field)) value = data::Value(*date.value);
            break;
        case CsvType::datetime:
            if (const auto moment = util::parse_datetime(field)) value = data::Value(*moment.value);
            break;
    }
    if (value) return *value;
    if (ignore_errors) return data::Value::null();
    throw ComputeError("could not parse `" + std::string(field) + "` as dtype " +
                       std::string(csv_type_name(type)) + " at column '" +
                       std::string(column_name) + "' (column number " +
                       std::to_string(column_number) + ")");
}

// ---- layout, preview, content check ----

namespace {

// A record with more fields than the header is malformed; one with fewer is padded with nulls.
void check_width(const CsvRecord& record, std::size_t width) {
    // Index `width` is the first surplus field. With two columns and the record "a,b,c" the error
    // names starts[2], which is character 5.
    if (record.fields.size() > width)
        throw csv_malformed(record.line, record.starts[width], record.offset);
}

// An empty line is no row of a table of several columns.
bool is_row(const CsvRecord& record, std::size_t width) {
    // In a table of one column an empty line is a row holding a null, so it has to be kept there.
    return !(record.empty_line && width > 1);
}

}  // namespace

CsvLayout scan_csv_layout(std::string_view text, bool complete, const CsvReadOptions& options,
                          std::int64_t infer_rows, std::vector<CsvRecord>* rows_out, bool* enough) {
    CsvTokenizer tokenizer(text, complete, options);
    CsvRecord record;
    if (enough != nullptr) *enough = true;
    // Both the end and an incomplete record stop the scan; `enough` is what tells the caller of
    // the second case.
    auto next = [&] {
        const CsvTokenizer::Next got = tokenizer.next(record);
        if (got == CsvTokenizer::Next::incomplete && enough != nullptr) *enough = false;
        return got == CsvTokenizer::Next::record;
    };
    // Counts records, not lines: a quoted field with line breaks makes one row, and empty lines
    // count. check_csv_content skips the same way, and the two must agree on which record is the
    // header.
    for (std::int64_t skipped = 0; skipped < options.skip_rows; ++skipped)
        if (!next()) return {};
    if (!next()) return {};
    CsvLayout layout;
    layout.names = csv_header_names(record.fields);
    const std::size_t width = layout.names.size();
    std::vector<CsvTypeInference> inference(width, CsvTypeInference(options.decimal_comma));
    // The count is tested before next() is called, so no record beyond the wanted rows is read,
    // and one cut off behind them cannot clear `enough`. Empty lines do not use up the count.
    for (std::int64_t row = 0; row < infer_rows && next();) {
        if (!is_row(record, width)) continue;
        // Must come before the loop below, which indexes `inference` by field and would run past
        // its end on a wider record.
        check_width(record, width);
        // Runs over the record's own fields, so a short record adds nothing to the columns it
        // lacks.
        for (std::size_t i = 0; i < record.fields.size(); ++i)
            inference[i].add(record.fields[i], record.quoted[i]);
        if (rows_out != nullptr) rows_out->push_back(record);
        ++row;
    }
    for (const CsvTypeInference& column : inference) layout.types.push_back(column.type());
    return layout;
}

std::vector<CsvColumnChoice> csv_selected_columns(const CsvLayout& layout,
                                                  const CsvReadOptions& options) {
    const auto width = static_cast<std::int64_t>(layout.names.size());
    if (options.columns.empty()) {
        std::vector<CsvColumnChoice> columns;
        for (std::int64_t i = 0; i < width; ++i)
            columns.push_back({i, layout.names[static_cast<std::size_t>(i)],
                               layout.types[static_cast<std::size_t>(i)]});
        return columns;
    }
    // Indexes count from 0, so a file of three columns takes 0 to 2. Schema order is kept, and a
    // file without a header has width 0 and refuses any schema column.
    for (const CsvColumnChoice& column : options.columns)
        if (column.index >= width)
            throw ComputeError("projection index " + std::to_string(column.index) +
                               " is out of bounds for CSV schema with " + std::to_string(width) +
                               " columns");
    return options.columns;
}

CsvPreview read_csv_preview(const std::filesystem::path& path, const CsvReadOptions& options,
                            std::int64_t size) {
    const CsvEncoding encoding = csv_encoding(options.encoding);
    std::vector<CsvRecord> records;
    CsvLayout layout;
    // Only the start of the file is decoded: twice as much as long as the rows do not fit.
    for (std::size_t bytes = 1 << 16;; bytes *= 4) {
        // The amount asked for goes 65536, 262144, 1048576 and so on, fourfold each round, and
        // every round scans from the beginning again.
        const DecodedPrefix prefix = read_decoded_prefix(path, encoding, bytes);
        // Drops the rows of the round before, which the new scan delivers again.
        records.clear();
        bool enough = true;
        // `size` limits both the rows shown and the rows that decide the types, so a preview of
        // few rows may infer other types than a load looking at more.
        layout = scan_csv_layout(prefix.text, prefix.complete, options, size, &records, &enough);
        if (enough || prefix.complete) break;
    }
    CsvPreview preview;
    const std::vector<CsvColumnChoice> columns = csv_selected_columns(layout, options);
    for (const CsvColumnChoice& column : columns) {
        if (!util::is_valid_utf8(column.name)) throw ComputeError("invalid utf-8 sequence");
        preview.names.push_back(column.name);
        preview.types.push_back(column.type);
    }
    for (const CsvRecord& record : records) {
        std::vector<data::Value> row;
        for (const CsvColumnChoice& column : columns) {
            const auto index = static_cast<std::size_t>(column.index);
            // A record shorter than the header is padded with nulls here.
            if (index >= record.fields.size()) {
                row.push_back(data::Value::null());
                continue;
            }
            // Only fields of selected columns are checked here; check_csv_content checks every
            // field of a row.
            if (!util::is_valid_utf8(record.fields[index]))
                throw ComputeError("invalid utf-8 sequence");
            row.push_back(csv_value(record.fields[index], column.type, options.decimal_comma,
                                    options.ignore_errors, column.name, column.index + 1));
        }
        preview.rows.push_back(std::move(row));
    }
    return preview;
}

void for_each_csv_record(const std::filesystem::path& path, const CsvEncoding& encoding,
                         const CsvReadOptions& options,
                         const std::function<void(const CsvRecord&, std::string_view)>& visit) {
    constexpr std::size_t k_piece = 1 << 22;
    // Binary mode keeps CR LF as it stands; the tokenizer handles it.
    std::ifstream in(path, std::ios::binary);
    if (!in) util::throw_os_error(errno, path.string());
    Utf8Decoder decoder(encoding);
    std::string piece(k_piece, '\0');
    // Holds the decoded text not yet consumed. The tokenizer looks straight into it, so each
    // change must be followed by continue_with before the next call of next().
    std::string text;
    std::uint64_t text_offset = 0;  // the file offset (in decoded bytes) of text[0]
    bool last = false;
    auto read_more = [&] {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // A short read marks the last piece. A file whose size is an exact multiple of the piece
        // size shows its end only by a further read of 0 bytes.
        last = got < piece.size();
        decoder.decode(std::string_view(piece.data(), got), last, text);
    };
    read_more();
    CsvTokenizer tokenizer(text, last, options);
    CsvRecord record;
    while (true) {
        const CsvTokenizer::Next next = tokenizer.next(record);
        if (next == CsvTokenizer::Next::end) return;
        if (next == CsvTokenizer::Next::incomplete) {
            if (last) return;
            // Both uses of offset() must precede continue_with, which sets it to 0. If the cut
            // record starts at 4194000 of 4194304 bytes, text_offset grows by 4194000 and the
            // remaining 304 bytes stay in front of the next piece.
            text_offset += tokenizer.offset();
            text.erase(0, tokenizer.offset());
            read_more();
            tokenizer.continue_with(text, last);
            continue;
        }
        // Record offsets count from the start of the decoded file, so the part already erased is
        // subtracted: 4194010 with text_offset 4194000 is index 10. The view and the record hold
        // only during the call, as both buffers are reused.
        const std::size_t start = record.offset - text_offset;
        visit(record, std::string_view(text).substr(start, tokenizer.offset() - start));
    }
}

void check_csv_content(const std::filesystem::path& path, const CsvEncoding& encoding,
                       const CsvReadOptions& options, const CsvLayout& layout) {
    const std::size_t width = layout.names.size();
    // Done before the file is opened, so a schema index out of range fails first.
    const std::vector<CsvColumnChoice> columns = csv_selected_columns(layout, options);
    // With skip_rows 2 the first three records pass unchecked: two skipped ones and the header.
    std::int64_t before_data = options.skip_rows + 1;  // the skipped rows and the header
    for_each_csv_record(path, encoding, options, [&](const CsvRecord& record, std::string_view) {
        if (before_data > 0) {
            --before_data;
            return;
        }
        if (!is_row(record, width)) return;
        check_width(record, width);
        for (const std::string& field : record.fields)
            if (!util::is_valid_utf8(field))
                throw ComputeError("invalid utf-8 sequence at line " + std::to_string(record.line));
        for (const CsvColumnChoice& column : columns) {
            const auto index = static_cast<std::size_t>(column.index);
            // The value is thrown away; the call is made for its exception. Under ignore_errors it
            // raises none, which leaves the width and UTF-8 checks. Fields a short record lacks
            // are nulls and need no check.
            if (index < record.fields.size())
                (void)csv_value(record.fields[index], column.type, options.decimal_comma,
                                options.ignore_errors, column.name, column.index + 1);
        }
    });
}

}  // namespace vexa::sqlengines
