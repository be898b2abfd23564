#pragma once
// One boxed value of a result, for the roads that hand rows out one value at a time (whole
// results, row-by-row writers) and for the values of nested columns (lists, mappings). The hot
// path never boxes: streamed answers are written from the columns themselves (data/rows.hpp).
//
// A Value is a plain, copyable value; share it between threads like any standard container.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/types.hpp"
#include "util/datetime.hpp"

namespace vexa::util {
class JsonWriter;
}

namespace vexa::data {

using Int128 = __int128;

//! An exact decimal: unscaled / 10^scale.
struct Decimal {
    Int128 unscaled = 0;
    std::uint8_t scale = 0;
    friend bool operator==(const Decimal&, const Decimal&) = default;
};

//! A span of time as DuckDB keeps it. A timedelta has no months; where months must become a
//! fixed span they count 30 days each.
struct Interval {
    std::int32_t months = 0;
    std::int32_t days = 0;
    std::int64_t micros = 0;
    friend bool operator==(const Interval&, const Interval&) = default;
};

//! A date-time with the nanoseconds below its microsecond (0 to 999).
struct Timestamp {
    util::DateTime value;
    std::uint16_t nanos = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

//! Raw bytes (a text is a std::string).
struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value;
struct DictItem;
struct MapItem;

//! A sequence of values.
struct List {
    std::vector<Value> items;
    friend bool operator==(const List&, const List&);
};
//! A mapping from texts to values, in order (a struct's members, a JSON object).
struct Dict {
    std::vector<DictItem> items;
    friend bool operator==(const Dict&, const Dict&);
};
//! Pairs of key and value of any kinds, in order; a key may repeat.
struct Map {
    std::vector<MapItem> items;
    friend bool operator==(const Map&, const Map&);
};

class Value {
  public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Int128, double,
                                 Decimal, std::string, Bytes, util::Date, util::Time, Timestamp,
                                 Interval, List, Dict, Map>;

    //! None.
    Value() = default;
    static Value null() { return Value(); }
    explicit Value(bool v) : v_(v) {}
    explicit Value(std::int64_t v) : v_(v) {}
    explicit Value(std::uint64_t v) : v_(v) {}
    explicit Value(Int128 v) : v_(v) {}
    explicit Value(double v) : v_(v) {}
    explicit Value(Decimal v) : v_(v) {}
    explicit Value(std::string v) : v_(std::move(v)) {}
    explicit Value(std::string_view v) : v_(std::string(v)) {}
    explicit Value(const char* v) : v_(std::string(v)) {}
    explicit Value(Bytes v) : v_(std::move(v)) {}
    explicit Value(util::Date v) : v_(v) {}
    explicit Value(util::Time v) : v_(v) {}
    explicit Value(Timestamp v) : v_(v) {}
    explicit Value(util::DateTime v) : v_(Timestamp{v, 0}) {}
    explicit Value(Interval v) : v_(v) {}
    explicit Value(List v) : v_(std::move(v)) {}
    explicit Value(Dict v) : v_(std::move(v)) {}
    explicit Value(Map v) : v_(std::move(v)) {}
    //! Any other integer type, as int64 or uint64.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, Int128>) explicit Value(I v) {
        if constexpr (std::is_signed_v<I>) {
            v_ = static_cast<std::int64_t>(v);
        } else {
            v_ = static_cast<std::uint64_t>(v);
        }
    }

    bool is_null() const { return v_.index() == 0; }
    //! The alternative held, or nullptr.
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    const Storage& storage() const { return v_; }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Storage v_;
};

struct DictItem {
    std::string key;
    Value value;
    friend bool operator==(const DictItem&, const DictItem&) = default;
};

struct MapItem {
    Value key;
    Value value;
    friend bool operator==(const MapItem&, const MapItem&) = default;
};

//! A JSON document as a value: null, booleans, integers, floats and texts as themselves, arrays
//! as Lists and objects as Dicts (members in order), for the JSON values drivers hand out.
Value from_json(const nlohmann::ordered_json& json);

//! Writes `value` as the data answers show it: texts, integers (of any size, exactly), booleans
//! and none as themselves; floats as util::JsonWriter::number (NaN and infinities as null);
//! decimals as the nearest float; dates, times and date-times in ISO form (date and time joined
//! by T, nanoseconds as nine fraction digits, the offset of an aware value); intervals as
//! timedelta_text; bytes as null; lists as arrays, Dicts as objects, Maps as arrays of
//! [key, value] pairs.
void write_json(util::JsonWriter& out, const Value& value);

//! The exact decimal text of unscaled / 10^scale with all `scale` fraction digits ("1.50",
//! "-0.05", "12").
std::string decimal_text(Int128 unscaled, std::uint8_t scale);

//! A decimal text as drivers send it, "[+-]digits[.digits]" (no exponent), read exactly.
struct DecimalText {
    bool valid = false;  //!< the text has that form
    bool fits = false;   //!< and at most 38 significant digits and 38 decimals (a decimal's range)
    Int128 unscaled = 0;
    std::uint8_t scale = 0;
};
[[nodiscard]] DecimalText parse_decimal_text(std::string_view text);

//! The most bytes write_iso writes.
inline constexpr std::size_t k_max_iso = 64;
//! A date-time as write_json writes it, without the quotes and with `separator` between date
//! and time ("2024-01-05 10:00:00.000000001+03:00" for ' '); a date as write_json writes it
//! without the quotes. Writes at `out`, which has k_max_iso bytes of room; returns the end.
char* write_iso(char* out, const Timestamp& value, char separator = 'T');
char* write_iso(char* out, util::Date value);

//! The nearest double to unscaled / 10^scale, as float(Decimal) gives it.
double decimal_to_double(Int128 unscaled, int scale);
//! The decimal digits of an integer of 128 bits.
std::string int128_text(Int128 value);
//! The text of an unsigned integer of 128 bits stored in an Int128.
std::string uint128_text(Int128 bits);
//! A span as Python shows a timedelta ("0:00:01", "1 day, 2:03:04.000005", "-1 day, 23:59:59"),
//! months counted as 30 days.
std::string timedelta_text(const Interval& value);

//! The date-time of a datetime column's stored integer in `unit`: the wall-clock value of a
//! naive one, the UTC instant of an aware one (then shown at `utc_offset`). DuckDB's infinite
//! values keep their sentinels (the largest and smallest microseconds).
Timestamp to_timestamp(std::int64_t stored, TimeUnit unit, bool aware, std::int32_t utc_offset);

//! A date-time as the data answers show it: in quotes, "2024-01-05T10:00:00", ".ffffff" when
//! the microseconds are not zero, ".fffffffff" when the nanoseconds are not, the offset of an
//! aware value ("+03:00"); "infinity" and "-infinity" for DuckDB's infinite values; years
//! outside 1 to 9999 with their sign and as many digits as they need.
void write_json(util::JsonWriter& out, const Timestamp& value);
//! A date in quotes, "2024-01-05", out-of-range years and infinities as for date-times.
void write_json(util::JsonWriter& out, util::Date value);

}  // namespace vexa::data
