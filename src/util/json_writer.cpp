#include "util/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "util/error.hpp"
#include "util/float_digits.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"

namespace vexa::util {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

// What a byte needs inside a JSON string: 0 nothing, 1 an escape, 2 a UTF-8 check.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> classes{};
    for (int i = 0; i < 0x20; ++i) classes[i] = 1;
    classes['"'] = 1;
    classes['\\'] = 1;
    for (int i = 0x80; i < 0x100; ++i) classes[i] = 2;
    return classes;
}
constexpr auto k_byte_classes = make_byte_classes();

// Writes the escape of a character below U+0020 or of " and \ (at most 6 bytes).
char* write_short_escape(char* out, unsigned char c) {
    constexpr char k_hex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
        case '"':
            *out++ = '"';
            return out;
        case '\\':
            *out++ = '\\';
            return out;
        case '\b':
            *out++ = 'b';
            return out;
        case '\f':
            *out++ = 'f';
            return out;
        case '\n':
            *out++ = 'n';
            return out;
        case '\r':
            *out++ = 'r';
            return out;
        case '\t':
            *out++ = 't';
            return out;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = k_hex[c >> 4];
            *out++ = k_hex[c & 0xF];
            return out;
    }
}

void append_short_escape(std::string& out, unsigned char c) {
    char buf[6];
    out.append(buf, write_short_escape(buf, c));
}

// Python's json encoder, for the two settings the system uses.
class PythonEncoder {
  public:
    PythonEncoder(bool ensure_ascii, int indent, bool compact = false, bool allow_nan = true)
        : ensure_ascii_(ensure_ascii), indent_(indent), compact_(compact), allow_nan_(allow_nan) {}

    void write(const Json& value, int level) {
        using Kind = Json::value_t;
        switch (value.type()) {
            case Kind::null:
            case Kind::discarded:
            case Kind::binary:
                out_ += "null";
                break;
            case Kind::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                break;
            case Kind::number_integer:
                out_ += std::to_string(value.get<std::int64_t>());
                break;
            case Kind::number_unsigned:
                out_ += std::to_string(value.get<std::uint64_t>());
                break;
            case Kind::number_float:
                write_float(value.get<double>());
                break;
            case Kind::string:
                write_string(value.get_ref<const std::string&>());
                break;
            case Kind::array:
                write_container(value, level, '[', ']');
                break;
            case Kind::object:
                write_container(value, level, '{', '}');
                break;
        }
    }

    std::string take() { return std::move(out_); }

  private:
    // An ASCII character that needs no escape.
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

    void write_float(double v) {
        if (!allow_nan_ && !std::isfinite(v)) {
            throw ValueError("Out of range float values are not JSON compliant");
        }
        if (std::isnan(v)) {
            out_ += "NaN";
        } else if (std::isinf(v)) {
            out_ += v < 0 ? "-Infinity" : "Infinity";
        } else {
            append_py_repr(out_, v);
        }
    }

    void write_string(std::string_view text) {
        out_ += '"';
        std::size_t pos = 0;
        while (pos < text.size()) {
            // A run of characters written as they are goes out in one piece.
            std::size_t end = pos;
            while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
            if (end > pos) {
                out_.append(text.substr(pos, end - pos));
                pos = end;
                if (pos == text.size()) break;
            }
            const auto c = static_cast<unsigned char>(text[pos]);
            if (c < 0x20 || c == '"' || c == '\\') {
                append_short_escape(out_, c);
                ++pos;
            } else if (c < 0x7F || (c == 0x7F && !ensure_ascii_)) {
                out_ += static_cast<char>(c);
                ++pos;
            } else if (c == 0x7F) {
                out_ += "\\u007f";
                ++pos;
            } else {
                const Utf8Char ch = decode_utf8(text, pos);
                const char32_t cp = ch.valid ? ch.code_point : 0xFFFD;
                if (!ensure_ascii_) {
                    if (ch.valid) {
                        out_.append(text.substr(pos, ch.length));
                    } else {
                        out_ += k_replacement;
                    }
                } else if (cp < 0x10000) {
                    out_ += "\\u";
                    append_hex(out_, cp, 4);
                } else {
                    const char32_t v = cp - 0x10000;
                    out_ += "\\u";
                    append_hex(out_, 0xD800 + (v >> 10), 4);
                    out_ += "\\u";
                    append_hex(out_, 0xDC00 + (v & 0x3FF), 4);
                }
                pos += ch.length;
            }
        }
        out_ += '"';
    }

    void newline(int level) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level * indent_), ' ');
    }

    void write_container(const Json& value, int level, char open, char close) {
        out_ += open;
        if (value.empty()) {
            out_ += close;
            return;
        }
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out_ += indent_ < 0 && !compact_ ? ", " : ",";
            first = false;
            if (indent_ >= 0) newline(level + 1);
            if (value.is_object()) {
                write_string(key);
                out_ += compact_ ? ":" : ": ";
            }
            write(item, level + 1);
        }
        if (indent_ >= 0) newline(level);
        out_ += close;
    }

    std::string out_;
    const bool ensure_ascii_;
    const int indent_;      // -1: all on one line
    const bool compact_;    // "," and ":" separators
    const bool allow_nan_;  // false: NaN and infinities are refused
};

}  // namespace

void JsonWriter::grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, size_ + n + 256)); }

void JsonWriter::put(std::string_view text) {
    char* p = room(text.size());
    std::memcpy(p, text.data(), text.size());
    size_ += text.size();
}

// The body of a JSON string (no quotes) with only the escapes JSON needs; runs of bytes that
// need nothing are copied at once.
void JsonWriter::put_escaped(std::string_view text) {
    const char* const data = text.data();
    const std::size_t length = text.size();
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t pos = 0;
    while (pos < length) {
        const auto c = static_cast<unsigned char>(data[pos]);
        const std::uint8_t cls = k_byte_classes[c];
        if (cls == 0) {
            ++pos;
            continue;
        }
        if (cls == 2) {
            const Utf8Char ch = decode_utf8(text, pos);
            if (ch.valid) {
                pos += ch.length;
                continue;
            }
            put(text.substr(run, pos - run));
            put(k_replacement);
        } else {
            put(text.substr(run, pos - run));
            commit(write_short_escape(room(6), c));
        }
        run = ++pos;
    }
    put(text.substr(run));
}

JsonWriter& JsonWriter::key(std::string_view name) {
    char* p = begin_value(1);
    *p++ = '"';
    commit(p);
    put_escaped(name);
    put("\":");
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::null() {
    char* p = begin_value(4);
    std::memcpy(p, "null", 4);
    commit(p + 4);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    char* p = begin_value(5);
    if (value) {
        std::memcpy(p, "true", 4);
        commit(p + 4);
    } else {
        std::memcpy(p, "false", 5);
        commit(p + 5);
    }
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    char* p = begin_value(20);
    commit(std::to_chars(p, p + 20, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t value) {
    char* p = begin_value(20);
    commit(std::to_chars(p, p + 20, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    char* p = begin_value(k_max_shortest);
    if (std::isfinite(value)) {
        commit(write_shortest(p, value, -4, ExponentStyle::compact));
    } else {
        std::memcpy(p, "null", 4);
        commit(p + 4);
    }
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    char* p = begin_value(1);
    *p++ = '"';
    commit(p);
    put_escaped(value);
    *room(1) = '"';
    ++size_;
    return *this;
}

template <class V>
JsonWriter& JsonWriter::iso_text(V value) {
    char* p = begin_value(k_max_isoformat + 2);
    *p++ = '"';
    p = write_isoformat(p, value);
    *p++ = '"';
    commit(p);
    return *this;
}

JsonWriter& JsonWriter::date(Date value) { return iso_text(value); }

JsonWriter& JsonWriter::time(Time value) { return iso_text(value); }

JsonWriter& JsonWriter::datetime(DateTime value) { return iso_text(value); }

JsonWriter& JsonWriter::raw(std::string_view json) {
    commit(begin_value(0));
    put(json);
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& json) {
    using Kind = Json::value_t;
    switch (json.type()) {
        case Kind::null:
        case Kind::discarded:
        case Kind::binary:
            return null();
        case Kind::boolean:
            return boolean(json.get<bool>());
        case Kind::number_integer:
            return integer(json.get<std::int64_t>());
        case Kind::number_unsigned:
            return uinteger(json.get<std::uint64_t>());
        case Kind::number_float:
            return number(json.get<double>());
        case Kind::string:
            return string(json.get_ref<const std::string&>());
        case Kind::array:
            begin_array();
            for (const auto& item : json) value(item);
            return end_array();
        case Kind::object:
            begin_object();
            for (const auto& [name, item] : json.items()) {
                key(name);
                value(item);
            }
            return end_object();
    }
    return *this;
}

JsonWriter JsonWriter::appending_to(std::string buffer) {
    JsonWriter writer;
    writer.size_ = buffer.size();
    writer.out_ = std::move(buffer);
    writer.out_.resize(writer.out_.capacity());
    return writer;
}

std::string JsonWriter::take() {
    out_.resize(size_);
    size_ = 0;
    return std::exchange(out_, std::string());
}

std::string dumps_python(const nlohmann::ordered_json& value) {
    PythonEncoder encoder(true, -1);
    encoder.write(value, 0);
    return encoder.take();
}

std::string dumps_compact(const nlohmann::ordered_json& value) {
    PythonEncoder encoder(false, -1, true, false);
    encoder.write(value, 0);
    return encoder.take();
}

std::string dump_indent2(const nlohmann::ordered_json& value) {
    PythonEncoder encoder(false, 2);
    encoder.write(value, 0);
    return encoder.take();
}

}  // namespace vexa::util
