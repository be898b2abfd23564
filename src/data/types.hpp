#pragma once
// Column types of the columnar result model, and the two vocabularies in which a result names
// them.
//
// Every engine answers a query with a stream of batches (data/batch_stream.hpp) of one of two
// flavours. DuckDB-based engines answer record-batch streams (Flavour::arrow): their column types
// come from the engine, and a column's type name is one of "bool", "decimal", "float", "int",
// "str", "date" (anything else is "str"). The server engines answer streams of data frames built
// from the driver's values (Flavour::frames): a column's type is decided by its values and named
// after the plain value type ("int", "Decimal", "datetime", "NoneType", ...). The flavour also
// decides how values are coerced when rows are read (data/rows.hpp). type_name() holds both
// vocabularies, for every type, in one table.
//
// Plain values, safe to share between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::data {

//! The two kinds of engine stream.
enum class Flavour : std::uint8_t {
    arrow,   //!< a record-batch reader: types from the engine's columns
    frames,  //!< a stream of data frames: types decided by the values of each frame
};

enum class TypeId : std::uint8_t {
    null,     //!< no values at all (every row is null)
    boolean,  //!< stored as one byte
    int8,     //!< int8 to int64 and uint8 to uint32 are stored as int64
    int16,
    int32,
    int64,
    uint8,
    uint16,
    uint32,
    uint64,   //!< stored as uint64
    int128,   //!< stored as Int128
    uint128,  //!< stored as the Int128 of the same bits
    float32,  //!< float32 and float64 are stored as double
    float64,
    decimal,   //!< the unscaled Int128; DataType::width and scale
    string,    //!< UTF-8 text
    uuid,      //!< text in the 8-4-4-4-12 hex form
    date,      //!< util::Date days
    time,      //!< util::Time microseconds
    datetime,  //!< int64 in DataType::unit; see DataType::aware
    interval,  //!< data::Interval (months, days, microseconds); a timedelta has no months
    bytes,     //!< raw bytes, stored like text
    list,      //!< the nested types and `object` are stored as one data::Value per row
    structure,
    map,
    object,  //!< values of mixed kinds that no other type holds
};

//! The unit of a datetime column's stored integers.
enum class TimeUnit : std::uint8_t { second, milli, micro, nano };

//! Nanoseconds in one `unit`.
constexpr std::int64_t nanos_per_unit(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::second:
            return 1'000'000'000;
        case TimeUnit::milli:
            return 1'000'000;
        case TimeUnit::micro:
            return 1'000;
        case TimeUnit::nano:
            return 1;
    }
    return 1;
}

struct Field;

//! A column's type. Only the members that belong to `id` are meaningful; the others keep their
//! defaults, so that two equal types compare equal.
struct DataType {
    TypeId id = TypeId::null;
    //! decimal: total and fractional digits (width 1 to 38).
    std::uint8_t width = 0;
    std::uint8_t scale = 0;
    //! datetime: the unit of the stored integers.
    TimeUnit unit = TimeUnit::micro;
    //! datetime: stored values are UTC instants, shown at `utc_offset` seconds east of UTC; a
    //! naive datetime stores its wall-clock value.
    bool aware = false;
    std::int32_t utc_offset = 0;
    //! string: every text is a JSON document (a MySQL JSON column). Answers and text files show
    //! the texts as they are; the local context and Parquet files hold the documents, typed as
    //! a driver's nested values are (data/nested_types.hpp). The type's name stays "str".
    bool json = false;
    //! list: the element; structure: the members; map: key and value. Empty when the type of the
    //! nested values is not known (values built by an engine from a driver's nested values).
    std::vector<Field> children;

    friend bool operator==(const DataType&, const DataType&) = default;
};

//! A named column or member.
struct Field {
    std::string name;
    DataType type;
    friend bool operator==(const Field&, const Field&) = default;
};

//! Shorthands for the common types.
inline DataType make_type(TypeId id) {
    DataType type;
    type.id = id;
    return type;
}
inline DataType make_decimal(std::uint8_t width, std::uint8_t scale) {
    DataType type = make_type(TypeId::decimal);
    type.width = width;
    type.scale = scale;
    return type;
}
inline DataType make_json_text() {
    DataType type = make_type(TypeId::string);
    type.json = true;
    return type;
}
inline DataType make_datetime(TimeUnit unit = TimeUnit::micro, bool aware = false,
                              std::int32_t utc_offset = 0) {
    DataType type = make_type(TypeId::datetime);
    type.unit = unit;
    type.aware = aware;
    type.utc_offset = utc_offset;
    return type;
}

//! The name under which a result of `flavour` lists a column of `type` (QueryField.data_type):
//!
//!   type                          arrow       frames
//!   boolean                       "bool"      "bool"
//!   int8 .. uint64                "int"       "int"
//!   int128, uint128               "decimal"   "int"
//!   float32, float64              "float"     "float"
//!   decimal                       "decimal"   "Decimal"
//!   string                        "str"       "str"
//!   uuid                          "str"       "object"
//!   date                          "date"      "date"
//!   time                          "str"       "time"
//!   datetime                      "str"       "datetime"
//!   interval                      "str"       "timedelta"
//!   bytes                         "str"       "bytes"
//!   list, map                     "str"       "list"
//!   structure                     "str"       "dict"
//!   null                          "str"       "NoneType"
//!   object                        "str"       "object"
//!
//! A record-batch stream hands 128-bit integers out as decimals of scale 0, hence "decimal".
std::string_view type_name(Flavour flavour, const DataType& type);

//! Integer types of every width, signed and unsigned (not int128 / uint128).
bool is_integer(TypeId id);
//! float32 and float64.
bool is_floating(TypeId id);
//! The types stored as one data::Value per row.
bool is_nested(TypeId id);

//! How a type's values are stored in a column.
enum class Storage : std::uint8_t { none, u8, i32, i64, u64, i128, f64, interval, text, value };
Storage storage_of(TypeId id);

}  // namespace vexa::data
