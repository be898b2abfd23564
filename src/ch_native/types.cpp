/*
 * Reads a type text from left to right by recursive descent and builds a tree of ColumnType values
 * from it. parse_type() runs a TypeParser over the text; parse() reads a name, looks it up in the
 * tables when no bracket follows, and otherwise handles its arguments, calling itself for the
 * types inside. The parser's methods share one position in the text, so the order of their calls
 * is the grammar. A failure throws the internal Unsupported with the part at fault, which
 * parse_type() turns into a data::DataError. width() and name_of() answer questions about a
 * finished type.
 */
#include "ch_native/types.hpp"

#include <charconv>
#include <optional>

#include "data/error.hpp"

namespace vexa::ch_native {

namespace {

struct Plain {
    std::string_view name;
    TypeKind kind;
};

// Consulted when no bracket follows the name. DateTime stands here for its form without a zone;
// DateTime('UTC') goes through the branches for types with arguments.
constexpr Plain k_plain[] = {
    {"Int8", TypeKind::int8},         {"Int16", TypeKind::int16},
    {"Int32", TypeKind::int32},       {"Int64", TypeKind::int64},
    {"UInt8", TypeKind::uint8},       {"UInt16", TypeKind::uint16},
    {"UInt32", TypeKind::uint32},     {"UInt64", TypeKind::uint64},
    {"Float32", TypeKind::float32},   {"Float64", TypeKind::float64},
    {"String", TypeKind::string},     {"Date", TypeKind::date},
    {"DateTime", TypeKind::datetime}, {"UUID", TypeKind::uuid},
    {"Nothing", TypeKind::nothing},   {"Bool", TypeKind::boolean},
    {"Int128", TypeKind::int128},     {"UInt128", TypeKind::uint128},
    {"Int256", TypeKind::int256},     {"UInt256", TypeKind::uint256},
    {"Date32", TypeKind::date32},     {"IPv4", TypeKind::ipv4},
    {"IPv6", TypeKind::ipv6},
};

// The units of the Interval types, as their names end ("IntervalSecond").
constexpr std::string_view k_interval_units[] = {
    "Nanosecond", "Microsecond", "Millisecond", "Second",  "Minute", "Hour",
    "Day",        "Week",        "Month",       "Quarter", "Year",
};

// Types that a Nullable cannot hold.
bool composite(TypeKind kind) {
    // LowCardinality counts as well, so Nullable(LowCardinality(String)) is refused, while the
    // reverse, LowCardinality(Nullable(String)), passes by the exception made in parse().
    return kind == TypeKind::nullable || kind == TypeKind::array || kind == TypeKind::tuple ||
           kind == TypeKind::map || kind == TypeKind::nested || kind == TypeKind::low_cardinality;
}

// The part of a type text that cannot be read.
struct Unsupported {
    // A view into the text given to parse_type(), which outlives both the throw and the catch
    // there.
    std::string_view part;
};

class TypeParser {
  public:
    explicit TypeParser(std::string_view text) : text_(text) {}

    // parse() stops after one complete type, so anything but blanks left behind it, as in "UInt8
    // x", makes the whole text unreadable.
    ColumnType whole() {
        ColumnType type = parse(0);
        blanks();
        if (pos_ != text_.size()) throw Unsupported{text_};
        return type;
    }

  private:
    // Reads one type at the position and leaves the position behind it. `depth` counts the types
    // around this one: the outermost has 0, and a type inside 33 others is refused, which also
    // bounds the recursion.
    ColumnType parse(int depth) {
        if (depth > k_max_type_depth) throw Unsupported{text_};
        blanks();
        const std::size_t start = pos_;
        const std::string_view name = identifier();
        if (name.empty()) throw Unsupported{enclosed(start)};
        ColumnType type;
        // Call it once the position stands behind the type, since the text is cut from `start` to
        // there: the inner type of "Nullable(Decimal(18, 4))" gets "Decimal(18, 4)". The explicit
        // move is needed because `type` is captured by reference and ColumnType cannot be copied.
        const auto finish = [&] {
            type.text = std::string(text_.substr(start, pos_ - start));
            return std::move(type);
        };
        // The bracket decides which names are valid: "Decimal" without one and "UInt8(3)" with one
        // are both refused by name.
        const bool has_arguments = peek('(');
        if (!has_arguments) {
            for (const Plain& plain : k_plain) {
                if (plain.name == name) {
                    type.kind = plain.kind;
                    return finish();
                }
            }
            if (name.starts_with("Interval")) {
                for (std::string_view unit : k_interval_units) {
                    // The first 8 characters are "Interval" itself, so "IntervalSecond" compares
                    // as "Second"; a bare "Interval" leaves an empty unit, which matches none.
                    if (name.substr(8) == unit) {
                        type.kind = TypeKind::interval;
                        type.interval_unit = std::string(unit);
                        return finish();
                    }
                }
            }
            throw Unsupported{name};
        }
        expect('(');
        if (name == "Nullable" || name == "Array" || name == "LowCardinality") {
            type.kind = name == "Nullable" ? TypeKind::nullable
                        : name == "Array"  ? TypeKind::array
                                           : TypeKind::low_cardinality;
            type.nested = std::make_unique<ColumnType>(parse(depth + 1));
            // Nullable(Nullable(...)), Nullable(Array(...)) and the like are no types of
            // ClickHouse; LowCardinality holds a plain type or a Nullable one.
            const TypeKind inner = type.nested->kind;
            const bool refused = type.kind == TypeKind::nullable ? composite(inner)
                                 : type.kind == TypeKind::low_cardinality
                                     ? composite(inner) && !(inner == TypeKind::nullable)
                                     : false;
            if (refused) throw Unsupported{enclosed(start)};
        } else if (name == "Tuple" || name == "Nested") {
            type.kind = name == "Tuple" ? TypeKind::tuple : TypeKind::nested;
            do {
                // The name has to be read before the type, as both move the same position. An
                // unnamed element still adds an empty name, which keeps `child_names` and
                // `children` in step by index.
                std::string element_name = element(type.kind == TypeKind::nested);
                type.child_names.push_back(std::move(element_name));
                type.children.push_back(parse(depth + 1));
            } while (accept(','));
        } else if (name == "Map") {
            type.kind = TypeKind::map;
            type.children.push_back(parse(depth + 1));
            expect(',');
            type.children.push_back(parse(depth + 1));
        } else if (name == "DateTime64") {
            type.kind = TypeKind::datetime64;
            const std::int64_t precision = integer();
            // integer() accepts a minus sign, hence the lower bound; the range is checked before
            // the value is narrowed to a byte.
            if (precision < 0 || precision > 9) throw Unsupported{enclosed(start)};
            type.scale = static_cast<std::uint8_t>(precision);
            if (accept(',')) type.time_zone = quoted();
        } else if (name == "FixedString") {
            type.kind = TypeKind::fixed_string;
            const std::int64_t size = integer();
            // At least 1 byte, so that a width() of 0 keeps meaning a type without a fixed width;
            // at most 16777216 bytes.
            if (size <= 0 || size > (1 << 24)) throw Unsupported{enclosed(start)};
            type.size = static_cast<std::size_t>(size);
        } else if (name == "DateTime") {
            type.kind = TypeKind::datetime;
            type.time_zone = quoted();
        } else if (name == "Decimal") {
            const std::int64_t precision = integer();
            expect(',');
            decimal(type, precision, integer(), start);
        } else if (name == "Decimal32" || name == "Decimal64" || name == "Decimal128" ||
                   name == "Decimal256") {
            // The name fixes the width and the argument is the scale alone. Passing the largest
            // precision of that width makes decimal() choose the matching kind: Decimal64(4) is
            // read as Decimal(18, 4).
            decimal(type,
                    name == "Decimal32"    ? 9
                    : name == "Decimal64"  ? 18
                    : name == "Decimal128" ? 38
                                           : 76,
                    integer(), start);
        } else if (name == "Enum8" || name == "Enum16") {
            type.kind = name == "Enum8" ? TypeKind::enum8 : TypeKind::enum16;
            const std::int64_t low = type.kind == TypeKind::enum8 ? -128 : -32768;
            const std::int64_t high = type.kind == TypeKind::enum8 ? 127 : 32767;
            do {
                std::string value_name = quoted();
                expect('=');
                const std::int64_t code = integer();
                // Checked before the code is narrowed to 16 bits: 200 is refused in an Enum8 but
                // accepted in an Enum16.
                if (code < low || code > high) throw Unsupported{enclosed(start)};
                type.names.emplace_back(static_cast<std::int16_t>(code), std::move(value_name));
            } while (accept(','));
        } else {
            throw Unsupported{name};
        }
        // The branches above stop in front of the closing bracket, so a surplus argument, as in
        // "Array(UInt8, UInt8)", fails here.
        expect(')');
        return finish();
    }

    // Chooses the storage by precision alone: Decimal(18, 4) becomes decimal64 with scale 4,
    // Decimal(19, 4) becomes decimal128. A scale equal to the precision is allowed, leaving no
    // digits before the point. `start` serves the error text.
    void decimal(ColumnType& type, std::int64_t precision, std::int64_t scale, std::size_t start) {
        if (precision < 1 || precision > 76 || scale < 0 || scale > precision) {
            throw Unsupported{enclosed(start)};
        }
        type.kind = precision <= 9    ? TypeKind::decimal32
                    : precision <= 18 ? TypeKind::decimal64
                    : precision <= 38 ? TypeKind::decimal128
                                      : TypeKind::decimal256;
        type.scale = static_cast<std::uint8_t>(scale);
    }

    // The type text that begins at `start`: up to its closing bracket, quoted texts skipped.
    std::string_view enclosed(std::size_t start) const {
        // Used for error texts, and independent of the position, which may stand anywhere inside
        // the type by then. Brackets in quoted texts must not count, or an enum value such as 'a)'
        // would cut the text short.
        int depth = 0;
        bool quoted = false;
        for (std::size_t i = start; i < text_.size(); ++i) {
            const char c = text_[i];
            if (quoted) {
                if (c == '\\') {
                    // Steps over the escaped character, so that \' does not end the quoted text. A
                    // doubled quote needs no case of its own: it closes the text and opens it
                    // again at once.
                    ++i;
                } else if (c == '\'') {
                    quoted = false;
                }
            } else if (c == '\'') {
                quoted = true;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth <= 0) {
                return text_.substr(start, i + 1 - start);
            }
        }
        // No closing bracket was found, so the rest of the text is the best answer.
        return text_.substr(start);
    }

    void blanks() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) {
            ++pos_;
        }
    }
    // The name of a tuple's element, when one stands before its type ("a UInt8", "`a b` UInt8");
    // empty for an element that is only a type. A Nested's elements are always named.
    std::string element(bool named) {
        blanks();
        if (peek('`')) {
            std::string out = quoted('`');
            return out;
        }
        // Reads a word on trial, since it may be a name or the type itself. In "a UInt8" another
        // word follows, so "a" is the name; in "UInt8, String" or "Array(UInt8)" a comma or
        // bracket follows, so the word is the type.
        const std::size_t start = pos_;
        const std::string_view word = identifier();
        blanks();
        const bool type_follows =
            pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ')' && text_[pos_] != '(';
        if (!word.empty() && (type_follows || named)) {
            if (!type_follows) throw Unsupported{text_};
            return std::string(word);
        }
        // Goes back in front of the word, so that parse() reads it again as the type's name.
        pos_ = start;
        return {};
    }
    // Skips blanks even when the answer is false, but leaves the character itself unread. accept()
    // and expect() rely on this to allow blanks before punctuation.
    bool peek(char c) {
        blanks();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    bool accept(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    void expect(char c) {
        if (!accept(c)) throw Unsupported{text_};
    }
    // Does not skip blanks, and answers an empty view when the first character is neither a letter
    // nor an underscore; digits count from the second character on, as in "Decimal32".
    std::string_view identifier() {
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            const bool digit = c >= '0' && c <= '9';
            if (!letter && !(digit && pos_ > start)) break;
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    std::int64_t integer() {
        blanks();
        std::int64_t value = 0;
        const char* begin = text_.data() + pos_;
        // from_chars takes a leading minus, needed for enum codes such as -1, but no plus, and
        // reports a number beyond 64 bits as an error, which is refused here too.
        const auto [end, ec] = std::from_chars(begin, text_.data() + text_.size(), value);
        if (ec != std::errc() || end == begin) throw Unsupported{text_};
        pos_ += static_cast<std::size_t>(end - begin);
        return value;
    }
    // A text in single quotes (a name in back quotes) as ClickHouse writes it: a backslash
    // escapes the next character (\n, \t and friends stand for their control characters), and
    // a doubled quote stands for one.
    std::string quoted(char quote = '\'') {
        blanks();
        expect(quote);
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) throw Unsupported{text_};
            const char c = text_[pos_++];
            if (c == quote) {
                // A quote ends the text unless another follows directly: 'it''s' gives it's, and
                // '' alone gives an empty text.
                if (pos_ < text_.size() && text_[pos_] == quote) {
                    out += quote;
                    ++pos_;
                    continue;
                }
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) throw Unsupported{text_};
            const char e = text_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case '0':
                    out += '\0';
                    break;
                // Other escaped characters stand for themselves, which covers the backslash and
                // both kinds of quote.
                default:
                    out += e;
                    break;
            }
        }
    }

    std::string_view text_;
    // Next character to read; it moves forward except where element() takes back a word.
    std::size_t pos_ = 0;
};

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// kind added later. `nothing` has a width of 1 because its rows still take a byte each in the
// data.
std::size_t ColumnType::width() const {
    switch (kind) {
        case TypeKind::int8:
        case TypeKind::uint8:
        case TypeKind::enum8:
        case TypeKind::nothing:
            return 1;
        case TypeKind::int16:
        case TypeKind::uint16:
        case TypeKind::enum16:
        case TypeKind::date:
            return 2;
        case TypeKind::int32:
        case TypeKind::uint32:
        case TypeKind::float32:
        case TypeKind::datetime:
        case TypeKind::decimal32:
            return 4;
        case TypeKind::int64:
        case TypeKind::uint64:
        case TypeKind::float64:
        case TypeKind::decimal64:
            return 8;
        case TypeKind::decimal128:
        case TypeKind::uuid:
            return 16;
        case TypeKind::boolean:
            return 1;
        case TypeKind::date32:
        case TypeKind::ipv4:
            return 4;
        case TypeKind::datetime64:
        case TypeKind::interval:
            return 8;
        case TypeKind::int128:
        case TypeKind::uint128:
        case TypeKind::ipv6:
            return 16;
        case TypeKind::int256:
        case TypeKind::uint256:
        case TypeKind::decimal256:
            return 32;
        case TypeKind::fixed_string:
            return size;
        case TypeKind::string:
        case TypeKind::nullable:
        case TypeKind::array:
        case TypeKind::tuple:
        case TypeKind::map:
        case TypeKind::nested:
        case TypeKind::low_cardinality:
            return 0;
    }
    return 0;
}

// Searches in the order of the text, so the first of two equal codes wins. The pointer leads into
// `names` and must not be used after that list is changed or destroyed.
const std::string* ColumnType::name_of(std::int16_t code) const {
    for (const auto& [value, name] : names) {
        if (value == code) return &name;
    }
    return nullptr;
}

ColumnType parse_type(std::string_view text) {
    try {
        return TypeParser(text).whole();
    } catch (const Unsupported& unsupported) {
        std::string message = "ClickHouse type " + std::string(text) + " is not supported";
        // Names the part at fault when it is not the whole text: "Array(Foo)" ends in "is not
        // supported (Foo)", while "Foo" alone gets no addition.
        if (unsupported.part != text) message += " (" + std::string(unsupported.part) + ")";
        throw data::DataError(message);
    }
}

}  // namespace vexa::ch_native
