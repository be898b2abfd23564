#include "http/json_body.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/utf8.hpp"

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

// Deeper documents are refused instead of risking the stack; the decoder callers have always
// used gave up at about this depth too.
constexpr std::size_t k_max_depth = 1000;
constexpr std::size_t k_max_number_length = 4300;

// A syntax error at a byte offset; turned into a character position at the top.
struct Failure {
    const char* message;
    std::size_t offset;
};
struct TooDeep {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The scanner follows the reference decoder step by step, so that every refusal names the same
// place: each function gets the index to start at and answers the index after what it read.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    Json document() {
        std::size_t idx = skip_blanks(0);
        std::size_t next = 0;
        Json value = scan(idx, next);
        idx = skip_blanks(next);
        if (idx != s_.size()) throw Failure{"Extra data", idx};
        return value;
    }

  private:
    std::size_t skip_blanks(std::size_t idx) const {
        while (idx < s_.size() && is_blank(s_[idx])) ++idx;
        return idx;
    }
    bool at(std::size_t idx, char c) const { return idx < s_.size() && s_[idx] == c; }

    Json scan(std::size_t idx, std::size_t& next) {
        if (idx >= s_.size()) throw Failure{"Expecting value", idx};
        switch (s_[idx]) {
            case '"':
                return Json(text(idx + 1, next));
            case '{':
                return nested(idx + 1, next, true);
            case '[':
                return nested(idx + 1, next, false);
            default:
                break;
        }
        constexpr double k_inf = std::numeric_limits<double>::infinity();
        static const std::pair<std::string_view, Json> k_words[] = {
            {"null", Json()},          {"true", Json(true)},
            {"false", Json(false)},    {"NaN", Json(std::numeric_limits<double>::quiet_NaN())},
            {"Infinity", Json(k_inf)}, {"-Infinity", Json(-k_inf)},
        };
        for (const auto& [word, value] : k_words) {
            if (s_.substr(idx, word.size()) == word) {
                next = idx + word.size();
                return value;
            }
        }
        return number(idx, next);
    }

    Json nested(std::size_t idx, std::size_t& next, bool object) {
        if (++depth_ > k_max_depth) throw TooDeep{};
        Json out = object ? Json::object() : Json::array();
        const char close = object ? '}' : ']';
        idx = skip_blanks(idx);
        if (!at(idx, close)) {
            while (true) {
                std::size_t after = 0;
                if (object) {
                    if (!at(idx, '"')) {
                        throw Failure{"Expecting property name enclosed in double quotes", idx};
                    }
                    std::string key = text(idx + 1, after);
                    idx = skip_blanks(after);
                    if (!at(idx, ':')) throw Failure{"Expecting ':' delimiter", idx};
                    idx = skip_blanks(idx + 1);
                    // A repeated name keeps its first place and takes the last value.
                    out[key] = scan(idx, after);
                } else {
                    out.push_back(scan(idx, after));
                }
                idx = skip_blanks(after);
                if (at(idx, close)) break;
                if (!at(idx, ',')) throw Failure{"Expecting ',' delimiter", idx};
                idx = skip_blanks(idx + 1);
            }
        }
        --depth_;
        next = idx + 1;
        return out;
    }

    Json number(std::size_t start, std::size_t& next) {
        const std::size_t n = s_.size();
        std::size_t idx = start;
        if (at(idx, '-') && ++idx >= n) throw Failure{"Expecting value", start};
        if (idx < n && s_[idx] >= '1' && s_[idx] <= '9') {
            while (++idx < n && is_digit(s_[idx])) {
            }
        } else if (at(idx, '0')) {
            ++idx;
        } else {
            throw Failure{"Expecting value", start};
        }
        bool is_float = false;
        if (idx + 1 < n && s_[idx] == '.' && is_digit(s_[idx + 1])) {
            is_float = true;
            idx += 2;
            while (idx < n && is_digit(s_[idx])) ++idx;
        }
        if (idx + 1 < n && (s_[idx] == 'e' || s_[idx] == 'E')) {
            // An exponent without digits is not part of the number.
            const std::size_t e_start = idx++;
            if (idx + 1 < n && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
            while (idx < n && is_digit(s_[idx])) ++idx;
            if (is_digit(s_[idx - 1])) {
                is_float = true;
            } else {
                idx = e_start;
            }
        }
        next = idx;
        // Python's own limit on the digits of an integer, for every number: no client writes
        // more, and a double would silently round them (5,000 nines of 1.999... read as 2).
        if (idx - start > k_max_number_length) throw Failure{"Number too long", start};
        const char* first = s_.data() + start;
        const char* last = s_.data() + idx;
        if (!is_float) {
            std::int64_t small = 0;
            if (std::from_chars(first, last, small).ec == std::errc()) return Json(small);
            std::uint64_t large = 0;
            if (std::from_chars(first, last, large).ec == std::errc()) return Json(large);
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(first, last, value);
        (void)end;
        if (ec == std::errc::result_out_of_range) {
            // Beyond a double: infinity, or zero for a tiny magnitude.
            const std::string_view text(first, static_cast<std::size_t>(last - first));
            const auto e = text.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && text[e + 1] == '-';
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (text.front() == '-') value = -value;
        }
        return Json(value);
    }

    // Reads a string whose opening quote stands just before `end`.
    std::string text(std::size_t end, std::size_t& next) {
        const std::size_t begin = end - 1;
        const std::size_t n = s_.size();
        std::string out;
        while (true) {
            std::size_t pos = end;
            while (pos < n && s_[pos] != '"' && s_[pos] != '\\') {
                if (static_cast<unsigned char>(s_[pos]) <= 0x1f) {
                    throw Failure{"Invalid control character at", pos};
                }
                ++pos;
            }
            if (pos >= n) throw Failure{"Unterminated string starting at", begin};
            out.append(s_.substr(end, pos - end));
            if (s_[pos] == '"') {
                next = pos + 1;
                return out;
            }
            if (++pos == n) throw Failure{"Unterminated string starting at", begin};
            const char c = s_[pos];
            if (c != 'u') {
                end = pos + 1;
                static constexpr std::string_view k_from = "\"\\/bfnrt";
                static constexpr std::string_view k_to = "\"\\/\b\f\n\r\t";
                const auto which = k_from.find(c);
                if (which == std::string_view::npos) throw Failure{"Invalid \\escape", pos - 1};
                out += k_to[which];
                continue;
            }
            // pos is the 'u'; its four digits follow, and something must follow them.
            end = pos + 5;
            if (end >= n) throw Failure{"Invalid \\uXXXX escape", pos};
            char32_t code = hex4(pos + 1, pos);
            if (code >= 0xD800 && code <= 0xDBFF && end + 6 < n && s_[end] == '\\' &&
                s_[end + 1] == 'u') {
                const char32_t low = hex4(end + 2, end + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    end += 6;
                }
            }
            // A lone surrogate has no UTF-8 form.
            if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
            util::append_utf8(out, code);
        }
    }

    char32_t hex4(std::size_t first, std::size_t u_pos) const {
        char32_t code = 0;
        for (std::size_t i = first; i < first + 4; ++i) {
            const int digit = hex_digit(s_[i]);
            if (digit < 0) throw Failure{"Invalid \\uXXXX escape", u_pos};
            code = (code << 4) | static_cast<char32_t>(digit);
        }
        return code;
    }

    std::string_view s_;
    std::size_t depth_ = 0;
};

// Characters before a byte offset of valid UTF-8: the bytes that start one.
std::size_t characters_before(std::string_view text, std::size_t offset) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

JsonBody parse_json_body(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!util::is_valid_utf8(bytes)) return UnreadableBody{};
    try {
        return Scanner(bytes).document();
    } catch (const Failure& failure) {
        return JsonSyntaxError{failure.message, characters_before(bytes, failure.offset)};
    } catch (const TooDeep&) {
        return UnreadableBody{};
    }
}

}  // namespace vexa::http
