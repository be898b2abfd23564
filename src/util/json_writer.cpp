#include "util/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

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

// Appends the escape of a character below U+0020 or of " and \.
void append_short_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += "\\u00";
            append_hex(out, c, 2);
    }
}

// The body of a JSON string (no quotes) with only the escapes JSON needs.
void append_escaped(std::string& out, std::string_view text) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t pos = 0;
    while (pos < size) {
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
            out.append(data + run, pos - run);
            out += k_replacement;
        } else {
            out.append(data + run, pos - run);
            append_short_escape(out, c);
        }
        run = ++pos;
    }
    out.append(data + run, size - run);
}

// Python's json encoder, for the two settings the system uses.
class PythonEncoder {
  public:
    PythonEncoder(bool ensure_ascii, int indent) : ensure_ascii_(ensure_ascii), indent_(indent) {}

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
    void write_float(double v) {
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
            if (!first) out_ += indent_ < 0 ? ", " : ",";
            first = false;
            if (indent_ >= 0) newline(level + 1);
            if (value.is_object()) {
                write_string(key);
                out_ += ": ";
            }
            write(item, level + 1);
        }
        if (indent_ >= 0) newline(level);
        out_ += close;
    }

    std::string out_;
    const bool ensure_ascii_;
    const int indent_;  // -1: all on one line
};

}  // namespace

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    out_ += '"';
    append_escaped(out_, name);
    out_ += "\":";
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    separate();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t value) {
    separate();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    separate();
    if (std::isfinite(value)) {
        append_shortest(out_, value, -4, ExponentStyle::compact);
    } else {
        out_ += "null";
    }
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    separate();
    out_ += '"';
    append_escaped(out_, value);
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::date(Date value) {
    separate();
    out_ += '"';
    append_isoformat(out_, value);
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::time(Time value) {
    separate();
    out_ += '"';
    append_isoformat(out_, value);
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::datetime(DateTime value) {
    separate();
    out_ += '"';
    append_isoformat(out_, value, 'T');
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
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

std::string dumps_python(const nlohmann::ordered_json& value) {
    PythonEncoder encoder(true, -1);
    encoder.write(value, 0);
    return encoder.take();
}

std::string dump_indent2(const nlohmann::ordered_json& value) {
    PythonEncoder encoder(false, 2);
    encoder.write(value, 0);
    return encoder.take();
}

}  // namespace vexa::util
