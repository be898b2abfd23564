// Decoding the values of a block that read_block() has checked.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ch_native/block.hpp"
#include "data/batch_builder.hpp"
#include "data/error.hpp"
#include "data/value.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace vexa::ch_native {

namespace {

// Copies the bytes instead of casting the pointer, because a value can start at any offset in the
// block and need not be aligned for T. The bytes are taken in the machine's own order, which
// agrees with the format's little-endian numbers on a little-endian machine.
template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The 16 bytes are two little-endian 64-bit halves, so each half arrives with its bytes reversed
// against the text. Bytes 07 06 05 04 03 02 01 00 load as 0x0001020304050607 and give
// "00010203-0405-0607"; the second half supplies the last two groups.
std::string uuid_text(const std::byte* p) {
    const auto high = load<std::uint64_t>(p);
    const auto low = load<std::uint64_t>(p + 8);
    std::string hex;
    hex.reserve(36);
    util::append_hex(hex, static_cast<std::uint32_t>(high >> 32), 8);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(high >> 16) & 0xFFFF, 4);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(high) & 0xFFFF, 4);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(low >> 48), 4);
    hex += '-';
    util::append_hex(hex, static_cast<std::uint32_t>(low >> 32) & 0xFFFF, 4);
    util::append_hex(hex, static_cast<std::uint32_t>(low), 8);
    return hex;
}

// An integer of 128 or 256 bits as the result holds it: a signed 128-bit integer, or a
// DataError naming the value when it is beyond one.
class WideInteger {
  public:
    // `width` is 16 or 32 bytes, which makes two or four limbs, the least significant first.
    // fits() reads limbs_[1] without a check, so a width below 16 must not be passed.
    WideInteger(const std::byte* p, std::size_t width, bool is_signed)
        : limbs_(width / 8), signed_(is_signed) {
        std::memcpy(limbs_.data(), p, width);
    }

    [[nodiscard]] bool negative() const { return signed_ && (limbs_.back() >> 63) != 0; }

    //! The value, when a signed 128-bit integer holds it.
    [[nodiscard]] std::optional<data::Int128> fits() const {
        // Every limb above the low two must be pure sign extension: all ones for a negative value,
        // zero otherwise. With 16 bytes there are no such limbs and only the test of bit 127
        // decides, so an unsigned 2^127 is refused although it has just two limbs.
        const std::uint64_t fill = negative() ? ~std::uint64_t{0} : 0;
        for (std::size_t i = 2; i < limbs_.size(); ++i) {
            if (limbs_[i] != fill) return std::nullopt;
        }
        // Bit 127 must agree with the sign.
        if (((limbs_[1] >> 63) != 0) != negative()) return std::nullopt;
        // The limbs are joined as unsigned, since shifting a set bit into the sign of a signed
        // type is best avoided; the final cast gives the same bits their signed meaning.
        return static_cast<data::Int128>((static_cast<unsigned __int128>(limbs_[1]) << 64) |
                                         limbs_[0]);
    }

    //! Its decimal digits.
    [[nodiscard]] std::string text() const {
        // Works on a copy, as the division below uses up the limbs, while negative() must still
        // see the original sign when the minus is added.
        std::vector<std::uint64_t> magnitude = limbs_;
        if (negative()) {
            // Two's complement: invert and add one.
            bool carry = true;
            // The carry moves on only while a limb wraps to zero. For -1 every limb inverts to 0,
            // the lowest becomes 1 and the carry stops, leaving the magnitude 1. The most negative
            // value works too, because its magnitude fits the unsigned limbs.
            for (std::uint64_t& limb : magnitude) {
                limb = ~limb;
                if (carry) carry = ++limb == 0;
            }
        }
        std::string digits;
        const auto zero = [&] {
            for (const std::uint64_t limb : magnitude) {
                if (limb != 0) return false;
            }
            return true;
        };
        // Long division by ten from the top limb down, one decimal digit a round, the last digit
        // first: 123 collects "321" and is reversed at the end. Testing after the round lets zero
        // come out as "0" and not as an empty text.
        do {
            unsigned __int128 remainder = 0;
            for (std::size_t i = magnitude.size(); i-- > 0;) {
                // The remainder is below 10, so the quotient of this 128-bit number by ten is
                // below 2^64 and the cast loses nothing.
                const unsigned __int128 part = (remainder << 64) | magnitude[i];
                magnitude[i] = static_cast<std::uint64_t>(part / 10);
                remainder = part % 10;
            }
            digits += static_cast<char>('0' + static_cast<int>(remainder));
        } while (!zero());
        if (negative()) digits += '-';
        return {digits.rbegin(), digits.rend()};
    }

  private:
    std::vector<std::uint64_t> limbs_;
    bool signed_;
};

// Does not return, which is why callers may use their optional value right after the check that
// calls this.
[[noreturn]] void beyond(const ColumnType& type, const std::string& value, std::string_view what) {
    throw data::DataError("the server sent the value " + value + " in a column of the type " +
                          type.text + ", beyond " + std::string(what) + " that a result holds");
}

// An exact decimal of a Decimal(P > 38, S): `unscaled` at a scale of at most 38, with trailing
// zeros of its fraction dropped where the scale is larger.
data::Decimal wide_decimal(const ColumnType& type, const std::byte* p) {
    const WideInteger value(p, 32, true);
    // Built only for an error message, from the value as it was sent and not from `unscaled`,
    // which the loop below may already have shortened.
    const auto text = [&] {
        // The digits with the point `scale` places from their end.
        std::string digits = value.text();
        const bool minus = !digits.empty() && digits.front() == '-';
        // The sign is taken off first, so that padding zeros go between it and the digits.
        if (minus) digits.erase(0, 1);
        if (type.scale > 0) {
            // Pads until one digit is left before the point: 5 at scale 3 becomes "0005" and then
            // "0.005".
            if (digits.size() <= type.scale) digits.insert(0, type.scale + 1 - digits.size(), '0');
            digits.insert(digits.size() - type.scale, 1, '.');
        }
        return minus ? "-" + digits : digits;
    };
    std::optional<data::Int128> unscaled = value.fits();
    if (!unscaled) beyond(type, text(), "the 38 digits");
    std::uint8_t scale = type.scale;
    // Only zeros are dropped, so the value stays exact: 1200 at scale 40 becomes 12 at scale 38,
    // while 1 at scale 40 stops at once and is refused below. Zero always gets down to 38.
    while (scale > 38 && *unscaled % 10 == 0) {
        *unscaled /= 10;
        --scale;
    }
    // 10^38, the first magnitude with 39 digits, made of two factors of 10^19 because no integer
    // literal is that large. It still fits a signed 128-bit integer, whose limit is about 1.7 *
    // 10^38, so fits() alone would let some values of 39 digits through.
    constexpr data::Int128 k_limit = static_cast<data::Int128>(10'000'000'000'000'000'000ULL) *
                                     static_cast<data::Int128>(10'000'000'000'000'000'000ULL);
    if (scale > 38 || *unscaled >= k_limit || *unscaled <= -k_limit) {
        beyond(type, text(), "the 38 digits");
    }
    return {*unscaled, scale};
}

// The text of an IPv4 address, "192.168.0.1".
std::string ipv4_text(std::uint32_t address) {
    std::string out;
    // The highest byte comes first: 0xC0A80001 gives 192, 168, 0 and 1. The counter has to be
    // signed, since it ends the loop by going to -8.
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// The text of an IPv6 address as Python's ipaddress writes it: groups in lower-case hex without
// leading zeros, the longest run of two or more zero groups (the first of equal runs) as "::".
std::string ipv6_text(const std::byte* p) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        // Address bytes are in network order, the high byte of each group first, so they are
        // joined by hand and not with load().
        groups[i] = static_cast<std::uint16_t>((std::to_integer<unsigned>(p[2 * i]) << 8) |
                                               std::to_integer<unsigned>(p[2 * i + 1]));
    }
    int best = -1;
    // Starting at 1 keeps a single zero group from being shortened, and the strict comparison
    // below keeps the first of two equal runs. Without a run `best` stays -1, which no group index
    // equals.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - i > best_length) {
            best = i;
            best_length = end - i;
        }
        i = end;
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // Skips the rest of the run, leaving the last step to the loop's own increment. For
            // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so the next group written is
            // 7.
            i += best_length - 1;
            continue;
        }
        // No separator goes after "::", which already ends in a colon; otherwise 2001:db8::1 would
        // get a third one.
        if (!out.empty() && out.back() != ':') out += ':';
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[i] >> shift) & 0xF;
            // The last digit is written even when it is zero, so a zero group outside the chosen
            // run reads "0" and not as nothing.
            if (leading && digit == 0 && shift > 0) continue;
            leading = false;
            out += k_hex[digit];
        }
    }
    return out;
}

// Microseconds of `ticks` of 10^-scale seconds, rounded half to even where the ticks are finer.
std::int64_t micros_of(std::int64_t ticks, std::uint8_t scale) {
    // Up to microseconds the conversion is an exact multiplication: 1500 ticks at scale 3 are 1500
    // * 1000 = 1500000.
    if (scale <= 6) {
        std::int64_t factor = 1;
        for (int i = scale; i < 6; ++i) factor *= 10;
        return ticks * factor;
    }
    std::int64_t divisor = 1;
    for (int i = 6; i < scale; ++i) divisor *= 10;
    std::int64_t quotient = ticks / divisor;
    std::int64_t remainder = ticks % divisor;
    // Division in C++ truncates towards zero. Moving to the floor makes the remainder
    // non-negative, so the one rounding rule below serves both signs: -25 at scale 7 gives -2 and
    // -5, then -3 and 5.
    if (remainder < 0) {
        --quotient;
        remainder += divisor;
    }
    // A tie goes up only from an odd quotient. At scale 7, 15 ticks become 2, 25 ticks also become
    // 2, and -25, now at -3 with remainder 5, becomes -2.
    if (2 * remainder > divisor || (2 * remainder == divisor && quotient % 2 != 0)) ++quotient;
    return quotient;
}

// The text of a mapping's key: a text as it is, any other value as the data answers write it,
// without quotes.
std::string key_text(const data::Value& key) {
    if (const auto* text = key.get_if<std::string>()) return *text;
    util::JsonWriter json;
    data::write_json(json, key);
    std::string out(json.view());
    // Only a value that JSON writes in quotes loses them; a number such as 7 passes unchanged.
    if (out.size() >= 2 && out.front() == '"' && out.back() == '"')
        out = out.substr(1, out.size() - 2);
    return out;
}

// The values of a list, collected with the calls a ColumnBuilder takes.
class ListSink {
  public:
    explicit ListSink(std::vector<data::Value>& items) : items_(items) {}
    void null() { items_.emplace_back(); }
    void boolean(bool v) { items_.emplace_back(v); }
    void int64(std::int64_t v) { items_.emplace_back(v); }
    void int128(data::Int128 v) { items_.emplace_back(v); }
    void uint64(std::uint64_t v) { items_.emplace_back(v); }
    void float64(double v) { items_.emplace_back(v); }
    void decimal(data::Int128 unscaled, std::uint8_t scale) {
        items_.emplace_back(data::Decimal{unscaled, scale});
    }
    void string(std::string_view v) { items_.emplace_back(v); }
    void bytes(std::span<const std::byte> v) {
        items_.emplace_back(
            data::Bytes{std::string(reinterpret_cast<const char*>(v.data()), v.size())});
    }
    void date(util::Date v) { items_.emplace_back(v); }
    void datetime(util::DateTime v) { items_.emplace_back(v); }
    void uuid(std::string_view v) { items_.emplace_back(v); }
    void value(const data::Value& v) { items_.push_back(v); }

  private:
    std::vector<data::Value>& items_;
};

// The choice between text and bytes is made for each value by itself, so one column can yield
// both.
template <class Sink>
void text_value(Sink& out, const std::byte* p, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(p), size);
    if (util::is_valid_utf8(text)) {
        out.string(text);
    } else {
        out.bytes({p, size});
    }
}

// Walks a type and its span together, going down into both at once. It owns nothing: the block's
// bytes and the context must outlive it. Row ranges are not checked here; they must lie within the
// span, and the bytes must have passed read_block().
class Decoder {
  public:
    Decoder(const std::byte* base, DecodeContext& context) : base_(base), context_(context) {}

    // Adds exactly `count` values to `out` unless it throws; after a throw the values before the
    // bad one are already in `out`. Nullable and LowCardinality pass the same sink on, while
    // tuples, maps, Nested and arrays gather their parts in a ListSink and hand over one finished
    // value for each row.
    template <class Sink>
    void decode(const ColumnType& type, const ColumnSpan& span, std::size_t begin,
                std::size_t count, Sink& out) {
        const std::byte* values = base_ + span.offset;
        const std::size_t width = type.width();
        // Of use only to kinds with fixed-width values. Offsets and null maps are read from
        // `values`, texts through span.strings and dictionary indexes through their part.
        const std::byte* p = values + begin * width;
        switch (type.kind) {
            case TypeKind::int8:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int8_t>(p + i));
                return;
            case TypeKind::int16:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int16_t>(p + 2 * i));
                return;
            case TypeKind::int32:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int32_t>(p + 4 * i));
                return;
            case TypeKind::int64:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int64_t>(p + 8 * i));
                return;
            // Unsigned values of up to 32 bits fit a signed 64-bit integer without loss, so they
            // share the sink's int64().
            case TypeKind::uint8:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::uint8_t>(p + i));
                return;
            case TypeKind::uint16:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::uint16_t>(p + 2 * i));
                return;
            case TypeKind::uint32:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::uint32_t>(p + 4 * i));
                return;
            // Needs a call of its own, because values from 2^63 up do not fit int64().
            case TypeKind::uint64:
                for (std::size_t i = 0; i < count; ++i) out.uint64(load<std::uint64_t>(p + 8 * i));
                return;
            case TypeKind::float32:
                for (std::size_t i = 0; i < count; ++i) out.float64(load<float>(p + 4 * i));
                return;
            case TypeKind::float64:
                for (std::size_t i = 0; i < count; ++i) out.float64(load<double>(p + 8 * i));
                return;
            // The stored integer and the type's scale go on as they are, with no arithmetic: 12345
            // at scale 2 means 123.45.
            case TypeKind::decimal32:
                for (std::size_t i = 0; i < count; ++i)
                    out.decimal(load<std::int32_t>(p + 4 * i), type.scale);
                return;
            case TypeKind::decimal64:
                for (std::size_t i = 0; i < count; ++i)
                    out.decimal(load<std::int64_t>(p + 8 * i), type.scale);
                return;
            case TypeKind::decimal128:
                for (std::size_t i = 0; i < count; ++i)
                    out.decimal(load<data::Int128>(p + 16 * i), type.scale);
                return;
            // An unsigned count of days, with day 0 at 1970-01-01. Date32 below is signed, which
            // lets it reach days before that.
            case TypeKind::date:
                for (std::size_t i = 0; i < count; ++i)
                    out.date(util::Date{load<std::uint16_t>(p + 2 * i)});
                return;
            case TypeKind::datetime: {
                // Looked up once for the whole range. The offset is asked for at every value, as
                // it can change within a column, for example with daylight saving time.
                util::TimeZone& zone = context_.zone_of(type);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::int64_t seconds = load<std::uint32_t>(p + 4 * i);
                    out.datetime(util::DateTime{
                        (seconds + zone.offset_at(seconds)) * util::k_micros_per_second,
                        std::nullopt});
                }
                return;
            }
            case TypeKind::enum8:
            case TypeKind::enum16:
                for (std::size_t i = 0; i < count; ++i) {
                    // An 8-bit code is widened with its sign, so that negative codes find their
                    // names.
                    const std::int16_t code = type.kind == TypeKind::enum8
                                                  ? load<std::int8_t>(p + i)
                                                  : load<std::int16_t>(p + 2 * i);
                    const std::string* name = type.name_of(code);
                    if (name == nullptr) {
                        throw data::DataError("the server sent the value " + std::to_string(code) +
                                              " that " + type.text + " does not name");
                    }
                    out.string(*name);
                }
                return;
            case TypeKind::uuid:
                for (std::size_t i = 0; i < count; ++i) out.uuid(uuid_text(p + 16 * i));
                return;
            case TypeKind::boolean:
                for (std::size_t i = 0; i < count; ++i) out.boolean(p[i] != std::byte{0});
                return;
            case TypeKind::int128:
            case TypeKind::uint128:
            case TypeKind::int256:
            case TypeKind::uint256: {
                const bool is_signed =
                    type.kind == TypeKind::int128 || type.kind == TypeKind::int256;
                for (std::size_t i = 0; i < count; ++i) {
                    // `width` is 16 or 32 here, and it is both the step between values and the
                    // number of bytes read for each.
                    const WideInteger value(p + width * i, width, is_signed);
                    const std::optional<data::Int128> fits = value.fits();
                    if (!fits) beyond(type, value.text(), "the 128-bit integers");
                    out.int128(*fits);
                }
                return;
            }
            case TypeKind::decimal256:
                for (std::size_t i = 0; i < count; ++i) {
                    const data::Decimal value = wide_decimal(type, p + 32 * i);
                    out.decimal(value.unscaled, value.scale);
                }
                return;
            case TypeKind::date32:
                for (std::size_t i = 0; i < count; ++i)
                    out.date(util::Date{load<std::int32_t>(p + 4 * i)});
                return;
            case TypeKind::datetime64: {
                util::TimeZone& zone = context_.zone_of(type);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::int64_t micros =
                        micros_of(load<std::int64_t>(p + 8 * i), type.scale);
                    std::int64_t seconds = micros / util::k_micros_per_second;
                    // Rounds down instead of towards zero, so the offset is looked up for the
                    // second that contains the value: -1 microsecond belongs to second -1, not to
                    // second 0. The fraction itself stays in `micros`.
                    if (micros % util::k_micros_per_second < 0) --seconds;
                    out.datetime(util::DateTime{
                        micros + std::int64_t{zone.offset_at(seconds)} * util::k_micros_per_second,
                        std::nullopt});
                }
                return;
            }
            case TypeKind::ipv4:
                for (std::size_t i = 0; i < count; ++i)
                    out.string(ipv4_text(load<std::uint32_t>(p + 4 * i)));
                return;
            case TypeKind::ipv6:
                for (std::size_t i = 0; i < count; ++i) out.string(ipv6_text(p + 16 * i));
                return;
            // Only the count is handed on; the unit is not part of the value.
            case TypeKind::interval:
                for (std::size_t i = 0; i < count; ++i) out.int64(load<std::int64_t>(p + 8 * i));
                return;
            case TypeKind::tuple: {
                // A tuple is stored element by element, so each element's range is decoded whole
                // and then turned into rows: the columns [1, 2] and [a, b] become (1, a) and (2,
                // b). Each column must hold `count` values for element[i] to exist.
                std::vector<std::vector<data::Value>> elements(type.children.size());
                for (std::size_t c = 0; c < type.children.size(); ++c) {
                    elements[c].reserve(count);
                    ListSink sink(elements[c]);
                    decode(type.children[c], span.children[c], begin, count, sink);
                }
                for (std::size_t i = 0; i < count; ++i) {
                    data::List row;
                    row.items.reserve(elements.size());
                    for (auto& element : elements) row.items.push_back(std::move(element[i]));
                    out.value(data::Value(std::move(row)));
                }
                return;
            }
            case TypeKind::map:
            case TypeKind::nested:
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t row = begin + i;
                    // Offsets are running totals from the column's first row, so a row starts
                    // where the one before it ends, and row 0 starts at 0. With the ends 2, 2, 5
                    // row 1 is empty and row 2 takes elements 2 to 4. The previous offset is read
                    // even when the range begins at that row.
                    const auto first = static_cast<std::size_t>(
                        row == 0 ? 0 : load<std::uint64_t>(values + (row - 1) * 8));
                    const auto end =
                        static_cast<std::size_t>(load<std::uint64_t>(values + row * 8));
                    std::vector<std::vector<data::Value>> elements(type.children.size());
                    for (std::size_t c = 0; c < type.children.size(); ++c) {
                        ListSink sink(elements[c]);
                        decode(type.children[c], span.children[c], first, end - first, sink);
                    }
                    out.value(type.kind == TypeKind::map ? mapping(elements)
                                                         : nested_rows(elements, end - first));
                }
                return;
            case TypeKind::low_cardinality: {
                const ColumnType& inner = *type.nested;
                // A nullable dictionary keeps no null map: index 0 stands for null, and the keys
                // are stored as the plain inner type, which is why they are decoded with `keys`.
                const bool nullable = inner.kind == TypeKind::nullable;
                const ColumnType& keys = nullable ? *inner.nested : inner;
                std::size_t part_begin = 0;
                std::size_t part = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t row = begin + i;
                    // Rows only go up, so the search carries on from the last part; the loop also
                    // steps over parts without rows. With parts of 3 and 4 rows, row 5 is position
                    // 2 of the second part.
                    while (row >= part_begin + span.parts[part].rows) {
                        part_begin += span.parts[part].rows;
                        ++part;
                    }
                    const DictionaryPart& dictionary = span.parts[part];
                    // Must start at zero, since an index narrower than eight bytes fills only the
                    // low bytes on a little-endian machine.
                    std::uint64_t index = 0;
                    std::memcpy(
                        &index,
                        base_ + dictionary.offset + (row - part_begin) * dictionary.index_width,
                        dictionary.index_width);
                    if (nullable && index == 0) {
                        out.null();
                    } else {
                        // One key at a time, because neighbouring rows can point anywhere in the
                        // dictionary.
                        decode(keys, *dictionary.keys, static_cast<std::size_t>(index), 1, out);
                    }
                }
                return;
            }
            case TypeKind::nothing:
                for (std::size_t i = 0; i < count; ++i) out.null();
                return;
            case TypeKind::fixed_string:
                for (std::size_t i = 0; i < count; ++i) {
                    const std::byte* value = p + i * width;
                    // Only the padding at the end goes, zero bytes inside the value stay. A value
                    // of nothing but zeros becomes an empty text.
                    std::size_t size = width;
                    while (size > 0 && value[size - 1] == std::byte{0}) --size;
                    text_value(out, value, size);
                }
                return;
            case TypeKind::string:
                for (std::size_t i = 0; i < count; ++i) {
                    const auto [offset, size] = span.strings[begin + i];
                    text_value(out, base_ + offset, size);
                }
                return;
            case TypeKind::nullable: {
                // Runs of values go to the nested type in one call.
                const std::byte* nulls = values + begin;
                // Null rows also have a slot in the nested column, so both share one row number.
                // For the null map 0 0 1 0 this decodes rows 0 and 1 together, adds a null, then
                // decodes row 3.
                std::size_t i = 0;
                while (i < count) {
                    if (nulls[i] != std::byte{0}) {
                        out.null();
                        ++i;
                        continue;
                    }
                    std::size_t run = i;
                    while (run < count && nulls[run] == std::byte{0}) ++run;
                    decode(*type.nested, *span.nested, begin + i, run - i, out);
                    i = run;
                }
                return;
            }
            case TypeKind::array:
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t row = begin + i;
                    // The same running offsets as for maps, counted in rows of the nested span. An
                    // array of arrays thus passes its range straight down, where it selects rows
                    // of the inner offsets.
                    const std::uint64_t first =
                        row == 0 ? 0 : load<std::uint64_t>(values + (row - 1) * 8);
                    const std::uint64_t end = load<std::uint64_t>(values + row * 8);
                    data::List list;
                    list.items.reserve(static_cast<std::size_t>(end - first));
                    ListSink items(list.items);
                    decode(*type.nested, *span.nested, static_cast<std::size_t>(first),
                           static_cast<std::size_t>(end - first), items);
                    out.value(data::Value(std::move(list)));
                }
                return;
        }
    }

  private:
    // A Map's row: its keys as texts; a key that repeats keeps its first place and its last
    // value, as a mapping built from the pairs in order holds them.
    static data::Value mapping(std::vector<std::vector<data::Value>>& elements) {
        data::Dict dict;
        std::vector<data::Value>& keys = elements[0];
        std::vector<data::Value>& values = elements[1];
        dict.items.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Keys are compared after they have become text, as that is the form in which they
            // must be unique. The pairs a:1, b:2, a:3 give a:3, b:2. The search is linear, so the
            // cost grows with the square of the number of keys in a row.
            std::string key = key_text(keys[i]);
            auto found = std::find_if(dict.items.begin(), dict.items.end(),
                                      [&](const data::DictItem& item) { return item.key == key; });
            if (found != dict.items.end()) {
                found->value = std::move(values[i]);
            } else {
                dict.items.push_back({std::move(key), std::move(values[i])});
            }
        }
        return data::Value(std::move(dict));
    }
    // A Nested row: the list of its elements' tuples.
    static data::Value nested_rows(std::vector<std::vector<data::Value>>& elements,
                                   std::size_t rows) {
        data::List list;
        list.items.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            data::List tuple;
            tuple.items.reserve(elements.size());
            // Moves the values out, so `elements` cannot be used again after this call.
            for (auto& element : elements) tuple.items.push_back(std::move(element[r]));
            list.items.emplace_back(std::move(tuple));
        }
        return data::Value(std::move(list));
    }

    const std::byte* base_;
    DecodeContext& context_;
};

}  // namespace

// Each zone is built once and kept under its name for the life of the context. The returned
// reference stays valid while others are added, because a std::map does not move its elements.
util::TimeZone& DecodeContext::zone_of(const ColumnType& type) {
    const std::string& name = type.time_zone.empty() ? server_zone_ : type.time_zone;
    auto found = zones_.find(name);
    if (found != zones_.end()) return found->second;
    try {
        // The zone is built before the map is touched, so an unknown name leaves no entry and is
        // tried again at the next call.
        return zones_.emplace(name, util::TimeZone(name)).first->second;
    } catch (const util::ValueError&) {
        throw data::DataError("the time zone " + name + " of a " + type.text +
                              " column is not known here");
    }
}

// Offsets in the spans count from the block's base, not from the start of the buffer, hence the
// sum. A block without rows has no columns, so at() throws std::out_of_range for it even when
// `count` is 0. The caller keeps begin + count within the block's rows.
void append_values(const Block& block, std::size_t index, std::size_t begin, std::size_t count,
                   data::ColumnBuilder& out, DecodeContext& context) {
    Decoder decoder(block.bytes.bytes.data() + block.bytes.base, context);
    decoder.decode(block.types.at(index), block.columns.at(index), begin, count, out);
}

}  // namespace vexa::ch_native
