/*
 * Answers questions about a column type from its id: the name a flavour lists it under, whether it
 * belongs to a family of types, and which Storage holds its values. Names come from a table
 * indexed by the id, and two of the family tests compare ranges of ids, so both lean on the order
 * of the TypeId enumerators. No state is kept between calls.
 */
#include "data/types.hpp"

namespace vexa::data {

namespace {

struct TypeNames {
    std::string_view arrow;
    std::string_view frames;
};

// Indexed by TypeId; keep in the enum's order.
constexpr TypeNames k_names[] = {
    {"str", "NoneType"},     // null
    {"bool", "bool"},        // boolean
    {"int", "int"},          // int8
    {"int", "int"},          // int16
    {"int", "int"},          // int32
    {"int", "int"},          // int64
    {"int", "int"},          // uint8
    {"int", "int"},          // uint16
    {"int", "int"},          // uint32
    {"int", "int"},          // uint64
    {"decimal", "int"},      // int128
    {"decimal", "int"},      // uint128
    {"float", "float"},      // float32
    {"float", "float"},      // float64
    {"decimal", "Decimal"},  // decimal
    {"str", "str"},          // string
    {"str", "object"},       // uuid
    {"date", "date"},        // date
    {"str", "time"},         // time
    {"str", "datetime"},     // datetime
    {"str", "timedelta"},    // interval
    {"str", "bytes"},        // bytes
    {"str", "list"},         // list
    {"str", "dict"},         // structure
    {"str", "list"},         // map
    {"str", "object"},       // object
};
// Catches a row missing or left over, as long as `object` stays the last enumerator; two rows
// swapped would still compile.
static_assert(std::size(k_names) == static_cast<std::size_t>(TypeId::object) + 1);

}  // namespace

std::string_view type_name(Flavour flavour, const DataType& type) {
    const TypeNames& names = k_names[static_cast<std::size_t>(type.id)];
    return flavour == Flavour::arrow ? names.arrow : names.frames;
}

// Relies on int8 to uint64 being contiguous; int128 and uint128 come right after and stay out.
bool is_integer(TypeId id) { return id >= TypeId::int8 && id <= TypeId::uint64; }

bool is_floating(TypeId id) { return id == TypeId::float32 || id == TypeId::float64; }

bool is_nested(TypeId id) { return id >= TypeId::list && id <= TypeId::object; }

// Without a default label, a compiler can warn when a new TypeId has no case here.
Storage storage_of(TypeId id) {
    switch (id) {
        case TypeId::null:
            return Storage::none;
        case TypeId::boolean:
            return Storage::u8;
        case TypeId::int8:
        case TypeId::int16:
        case TypeId::int32:
        case TypeId::int64:
        case TypeId::uint8:
        case TypeId::uint16:
        case TypeId::uint32:
        case TypeId::time:
        case TypeId::datetime:
            return Storage::i64;
        // Values above 2^63 - 1 do not fit the int64 that the narrower integers share.
        case TypeId::uint64:
            return Storage::u64;
        case TypeId::int128:
        case TypeId::uint128:
        case TypeId::decimal:
            return Storage::i128;
        case TypeId::float32:
        case TypeId::float64:
            return Storage::f64;
        case TypeId::date:
            return Storage::i32;
        case TypeId::interval:
            return Storage::interval;
        case TypeId::string:
        case TypeId::uuid:
        case TypeId::bytes:
            return Storage::text;
        case TypeId::list:
        case TypeId::structure:
        case TypeId::map:
        case TypeId::object:
            return Storage::value;
    }
    // Reached only by a value that is no enumerator.
    return Storage::none;
}

}  // namespace vexa::data
