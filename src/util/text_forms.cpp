/*
 * Renders floats, texts, byte strings, JSON values, dates and times in the forms Python's str and
 * repr give them, and adds a few Python string operations. The append and write functions hold the
 * formatting rules, while the repr and isoformat functions that return a string wrap them around
 * an empty one. A JSON value is walked recursively, its leaves going to the formatter for their
 * kind. Dates and times are written as fixed-width digits into a stack buffer and then appended.
 * Texts and byte strings share the choice of quote and the short escapes, but part ways on bytes
 * above ASCII.
 */
#include "util/text_forms.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/float_digits.hpp"
#include "util/utf8.hpp"

namespace vexa::util {

namespace {

// Writes `value` in exactly `width` digits (the value fits).
char* write_digits(char* out, unsigned value, int width) {
    // Filling from the last digit back gives short values their leading zeros: 7 in width 2 puts
    // '7' at out[1], then '0' at out[0]. No terminator is written, and a value with too many
    // digits would lose its leading ones.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Writes an offset given in seconds, with a seconds part only when it is not zero. For 19815 the
// parts are 19815 / 3600 = 5, 19815 / 60 % 60 = 30 and 19815 % 60 = 15, which gives "+05:30:15".
char* write_offset(char* out, std::int32_t offset) {
    *out++ = offset < 0 ? '-' : '+';
    // The sign is already written, so the parts are taken from the magnitude: -12600 becomes 12600
    // and ends as "-03:30".
    const unsigned magnitude = static_cast<unsigned>(std::abs(offset));
    out = write_digits(out, magnitude / 3600, 2);
    *out++ = ':';
    out = write_digits(out, magnitude / 60 % 60, 2);
    if (magnitude % 60 != 0) {
        *out++ = ':';
        out = write_digits(out, magnitude % 60, 2);
    }
    return out;
}

// Recurses once for each level of nesting, so the stack depth follows the input. Texts inside
// lists and objects come out quoted, since they too go through the text overload.
void append_py_repr_json(std::string& out, const nlohmann::ordered_json& value) {
    using Kind = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        // A discarded value, which nlohmann's parser returns for rejected input when its
        // exceptions are off, is shown like null.
        case Kind::null:
        case Kind::discarded:
            out += k_py_none;
            break;
        case Kind::boolean:
            out += py_bool(value.get<bool>());
            break;
        case Kind::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        // Kept apart from the signed case because values above the int64 maximum, such as
        // 18446744073709551615, do not fit in std::int64_t.
        case Kind::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Kind::number_float:
            append_py_repr(out, value.get<double>());
            break;
        case Kind::string:
            // The explicit string_view selects the text overload; a plain std::string could also
            // convert to a JSON value.
            append_py_repr(out, std::string_view(value.get_ref<const std::string&>()));
            break;
        case Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_py_repr_json(out, item);
            }
            out += ']';
            break;
        }
        case Kind::object: {
            out += '{';
            bool first = true;
            // ordered_json iterates in insertion order, so the keys appear as they were added,
            // like those of a Python dict.
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_py_repr(out, std::string_view(key));
                out += ": ";
                append_py_repr_json(out, item);
            }
            out += '}';
            break;
        }
        case Kind::binary: {
            // Bytes (an error's argument that is a byte string).
            const auto& bytes = value.get_binary();
            append_py_bytes_repr(
                out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            break;
        }
    }
}

// The quote Python's repr puts around a text or byte string: a double quote when it holds a
// single quote and no double quote, else a single quote.
char repr_quote(std::string_view text) {
    // The text it's goes in double quotes and needs no escape. A text with both kinds of quote
    // goes in single quotes, and append_short_escape() then escapes the single ones inside.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    return has_single && !has_double ? '"' : '\'';
}

// Writes the two-character escape repr gives `c` (the backslash, the enclosing quote, \n, \r,
// \t); false when `c` has none.
bool append_short_escape(std::string& out, char c, char quote) {
    // Only the enclosing quote is escaped: within double quotes a single quote falls through and
    // is copied by the caller.
    if (c == quote || c == '\\') {
        out += '\\';
        out += c;
        return true;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
        out += '\\';
        out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        return true;
    }
    return false;
}

}  // namespace

void append_py_repr(std::string& out, double value) {
    // The sign of a NaN is dropped, while an infinity keeps its own.
    if (std::isnan(value)) {
        out += "nan";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        append_shortest(out, value, -3, ExponentStyle::python);
    }
}

std::string py_repr(double value) {
    std::string out;
    append_py_repr(out, value);
    return out;
}

bool is_py_printable(char32_t code_point) {
    // ASCII is settled without ICU. This also keeps the plain space printable, which the space
    // separator case below would otherwise refuse; U+00A0 does reach that case and is refused.
    if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
    switch (u_charType(static_cast<UChar32>(code_point))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_py_repr(std::string& out, std::string_view text) {
    const char quote = repr_quote(text);
    out += quote;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Looking at one byte before decoding is enough: UTF-8 uses bytes below 0x80 only for
        // ASCII characters, so a quote or backslash byte is never part of a longer sequence.
        if (append_short_escape(out, text[pos], quote)) {
            ++pos;
            continue;
        }
        const Utf8Char ch = decode_utf8(text, pos);
        // Printable characters keep their original bytes. The rest take the shortest escape that
        // holds the code point: U+00A0 gets two hex digits, U+200B four and U+E0001 eight.
        if (ch.valid && is_py_printable(ch.code_point)) {
            out.append(text.substr(pos, ch.length));
        } else if (ch.code_point < 0x100) {
            out += "\\x";
            append_hex(out, ch.code_point, 2);
        } else if (ch.code_point < 0x10000) {
            out += "\\u";
            append_hex(out, ch.code_point, 4);
        } else {
            out += "\\U";
            append_hex(out, ch.code_point, 8);
        }
        // The loop relies on a length of at least 1, for invalid bytes too, to move forward.
        pos += ch.length;
    }
    out += quote;
}

void append_py_bytes_repr(std::string& out, std::string_view bytes) {
    const char quote = repr_quote(bytes);
    out += 'b';
    out += quote;
    // Bytes are taken one by one and never decoded, so a two-byte UTF-8 character such as C3 A9
    // becomes two \x escapes.
    for (const char c : bytes) {
        if (append_short_escape(out, c, quote)) continue;
        // Where char is signed, a byte such as 0xFF would be negative; the cast gives append_hex()
        // its value from 0 to 255.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            append_hex(out, byte, 2);
        } else {
            out += c;
        }
    }
    out += quote;
}

std::string py_bytes_repr(std::string_view bytes) {
    std::string out;
    append_py_bytes_repr(out, bytes);
    return out;
}

std::string py_repr(std::string_view text) {
    std::string out;
    append_py_repr(out, text);
    return out;
}

void append_py_repr(std::string& out, const nlohmann::ordered_json& value) {
    append_py_repr_json(out, value);
}

std::string py_repr(const nlohmann::ordered_json& value) {
    std::string out;
    append_py_repr_json(out, value);
    return out;
}

// Only a text at the top level loses its quotes: "a" gives a, but a list holding it gives ['a'].
std::string py_str(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return py_repr(value);
}

char* write_isoformat(char* out, Date value) {
    const CivilDate d = value.civil();
    out = write_digits(out, static_cast<unsigned>(d.year), 4);
    *out++ = '-';
    out = write_digits(out, d.month, 2);
    *out++ = '-';
    return write_digits(out, d.day, 2);
}

char* write_isoformat(char* out, Time value) {
    const CivilTime t = value.civil();
    out = write_digits(out, t.hour, 2);
    *out++ = ':';
    out = write_digits(out, t.minute, 2);
    *out++ = ':';
    out = write_digits(out, t.second, 2);
    // A fraction that is written always has six digits, so 1 microsecond gives ".000001".
    if (t.microsecond != 0) {
        *out++ = '.';
        out = write_digits(out, t.microsecond, 6);
    }
    return out;
}

// Joins the date and time forms, each overload returning the end where the next part starts.
char* write_isoformat(char* out, DateTime value, char separator) {
    out = write_isoformat(out, value.date());
    *out++ = separator;
    out = write_isoformat(out, value.time());
    // The test is for presence, not for zero: an offset of 0 still writes "+00:00", and only a
    // value without an offset writes none.
    if (value.utc_offset) out = write_offset(out, *value.utc_offset);
    return out;
}

void append_isoformat(std::string& out, Date value) {
    // The buffer is not terminated, so the returned end pointer sets the length. The longest form,
    // a date-time, needs 10 + 1 + 15 + 9 = 35 bytes of it.
    char buf[k_max_isoformat];
    out.append(buf, write_isoformat(buf, value));
}

void append_isoformat(std::string& out, Time value) {
    char buf[k_max_isoformat];
    out.append(buf, write_isoformat(buf, value));
}

void append_isoformat(std::string& out, DateTime value, char separator) {
    char buf[k_max_isoformat];
    out.append(buf, write_isoformat(buf, value, separator));
}

std::string isoformat(Date value) {
    std::string out;
    append_isoformat(out, value);
    return out;
}

std::string py_str(Date value) { return isoformat(value); }

std::string isoformat(Time value) {
    std::string out;
    append_isoformat(out, value);
    return out;
}

std::string py_str(Time value) { return isoformat(value); }

std::string isoformat(DateTime value) {
    std::string out;
    append_isoformat(out, value, 'T');
    return out;
}

std::string py_str(DateTime value) {
    std::string out;
    append_isoformat(out, value, ' ');
    return out;
}

std::string py_join(std::string_view separator, const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Testing the index rather than the text so far keeps separators around empty parts: "a",
        // "" and "b" joined with "," give "a,,b". No parts give an empty text.
        if (i != 0) text += separator;
        text += parts[i];
    }
    return text;
}

std::string py_lower(std::string_view text) {
    // Pure ASCII text, whose length cannot change, is lowered in place without converting to
    // UTF-16 and back.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the process's locale; under Turkish rules
    // "I" would become a dotless i. The result may be longer than the input, as U+0130 becomes "i"
    // and a combining dot.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string py_title(std::string_view text) {
    std::string out(text);
    // Whether the character before was a letter. Anything else, digits included, starts a new
    // word: "col2name" gives "Col2Name".
    bool previous_cased = false;
    for (char& c : out) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        if (upper || lower) {
            // Letters inside a word are lowered as well, so "fooBAR" gives "Foobar".
            if (previous_cased && upper) c = static_cast<char>(c - 'A' + 'a');
            if (!previous_cased && lower) c = static_cast<char>(c - 'a' + 'A');
            previous_cased = true;
        } else {
            previous_cased = false;
        }
    }
    return out;
}

}  // namespace vexa::util
