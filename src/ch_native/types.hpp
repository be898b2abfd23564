#pragma once
// The column types of ClickHouse results that this client reads, parsed from the type texts the
// server sends with each block ("Nullable(Decimal(18, 4))", "DateTime('Europe/Moscow')",
// "Enum8('a' = 1, 'b' = 2)", "Map(String, Array(Tuple(a UInt8, `b c` IPv6)))"). Any other type
// is refused by name, since its bytes could not be read without knowing it: a wrong guess would
// hand out wrong values.
//
// Plain values, safe to share between threads once built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::ch_native {

enum class TypeKind : std::uint8_t {
    int8,
    int16,
    int32,
    int64,
    uint8,
    uint16,
    uint32,
    uint64,
    float32,
    float64,
    string,
    fixed_string,  //!< `size` bytes per value
    date,          //!< days since 1970-01-01 as UInt16
    datetime,      //!< seconds since 1970 as UInt32, shown in `time_zone` (or the server's)
    decimal32,     //!< Decimal(P <= 9, S): Int32 / 10^scale
    decimal64,     //!< Decimal(P <= 18, S): Int64 / 10^scale
    decimal128,    //!< Decimal(P <= 38, S): Int128 / 10^scale
    enum8,         //!< Int8 codes named by `names`
    enum16,        //!< Int16 codes named by `names`
    uuid,          //!< 16 bytes: the high 64 bits, then the low 64 bits, each little-endian
    nothing,       //!< one byte per row, always null (the type of NULL)
    nullable,      //!< a byte per row (1: null), then the values of `nested`
    array,         //!< an end offset (UInt64) per row, then the elements of `nested`
    boolean,       //!< Bool: one byte per row, 0 or 1
    int128,        //!< Int128, UInt128, Int256, UInt256: little-endian two's complement of
    uint128,       //!< `width()` bytes
    int256,
    uint256,
    decimal256,       //!< Decimal(39 <= P <= 76, S): Int256 / 10^scale
    date32,           //!< days since 1970-01-01 as Int32
    datetime64,       //!< ticks of 10^-scale seconds since 1970 as Int64, shown as datetime is
    ipv4,             //!< UInt32 of the address
    ipv6,             //!< the 16 bytes of the address in network order
    interval,         //!< Interval<unit>: an Int64 count of `interval_unit`s
    tuple,            //!< the values of each of `children`, one after the other
    map,              //!< as Array(Tuple(key, value)): end offsets, then the keys, then the values
    nested,           //!< Nested(names types): as Array(Tuple(...)) of `children`
    low_cardinality,  //!< indexes into a dictionary of `nested` (without its Nullable)
};

struct ColumnType {
    TypeKind kind = TypeKind::nothing;
    //! The type's text as the server wrote it.
    std::string text;
    //! fixed_string: bytes per value.
    std::size_t size = 0;
    //! decimals: digits after the point; datetime64: digits of the seconds' fraction.
    std::uint8_t scale = 0;
    //! datetime and datetime64: the zone it names; empty for the server's zone.
    std::string time_zone;
    //! interval: the unit of its counts ("Second", "Day", ...).
    std::string interval_unit;
    //! tuple and nested: the elements, with their names (empty for an unnamed element); map:
    //! the key and the value.
    std::vector<ColumnType> children;
    std::vector<std::string> child_names;
    //! enums: code and name of each value.
    std::vector<std::pair<std::int16_t, std::string>> names;
    //! nullable, array and low_cardinality: the type inside.
    std::unique_ptr<ColumnType> nested;

    ColumnType() = default;
    ColumnType(ColumnType&&) noexcept = default;
    ColumnType& operator=(ColumnType&&) noexcept = default;
    ColumnType(const ColumnType&) = delete;
    ColumnType& operator=(const ColumnType&) = delete;

    //! Bytes per value of a type of fixed width, 0 for the others (string, nullable, array,
    //! tuple, map, nested, low_cardinality).
    [[nodiscard]] std::size_t width() const;
    //! The name of an enum's code, or nullptr when the enum has no such value.
    [[nodiscard]] const std::string* name_of(std::int16_t code) const;
};

//! Nesting of Nullable and Array deeper than this is refused, as no real result has it.
inline constexpr int k_max_type_depth = 32;

//! The type of the text `text`. Throws data::DataError "ClickHouse type <text> is not supported"
//! for a type outside the list above (or nested too deep), and for a text that is no type.
[[nodiscard]] ColumnType parse_type(std::string_view text);

}  // namespace vexa::ch_native
