/*
 * Builds DuckDB column types and reads their details back. The factories lend the handles of child
 * types to DuckDB, so callers keep owning what they pass in. A new handle coming back goes through
 * adopt, which turns null into Error, and then belongs to a LogicalType that frees it. Readers of
 * details check the type id before they ask DuckDB, so a wrong kind of type throws Error; an index
 * past the end throws std::out_of_range instead.
 */
#include "duck/logical_type.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "duck/detail.hpp"
#include "duck/error.hpp"

namespace vexa::duck {

namespace {

// The LogicalType constructor that takes a handle does not check for null, so the check happens
// here. `what` ends the message, as in "DuckDB could not make the type LIST".
LogicalType adopt(duckdb_logical_type handle, const char* what) {
    if (handle == nullptr) throw Error(std::string("DuckDB could not make the type ") + what);
    return LogicalType(handle);
}

}  // namespace

// DuckDB answers an id it cannot build without parameters with a type whose id is INVALID, so
// reading the id back is the test. When this throws, handle_ is already constructed and frees that
// type.
LogicalType::LogicalType(duckdb_type id) : handle_(duckdb_create_logical_type(id)) {
    if (duckdb_get_type_id(handle()) == DUCKDB_TYPE_INVALID) {
        throw Error("DuckDB type id " + std::to_string(static_cast<int>(id)) +
                    " is no type without parameters");
    }
}

LogicalType::LogicalType(duckdb_logical_type handle) : handle_(handle) {}

LogicalType LogicalType::decimal(std::uint8_t width, std::uint8_t scale) {
    // Both numbers are unsigned, so no check for negatives is needed. DECIMAL(4,4) passes, as
    // scale may equal width; DECIMAL(4,5), DECIMAL(0,0) and DECIMAL(39,0) are refused.
    if (width < 1 || width > 38 || scale > width) {
        throw Error("DECIMAL(" + std::to_string(width) + "," + std::to_string(scale) +
                    ") is out of range");
    }
    return adopt(duckdb_create_decimal_type(width, scale), "DECIMAL");
}

LogicalType LogicalType::list(const LogicalType& child) {
    return adopt(duckdb_create_list_type(child.handle()), "LIST");
}

LogicalType LogicalType::array(const LogicalType& child, idx_t size) {
    return adopt(duckdb_create_array_type(child.handle(), size), "ARRAY");
}

LogicalType LogicalType::map(const LogicalType& key, const LogicalType& value) {
    return adopt(duckdb_create_map_type(key.handle(), value.handle()), "MAP");
}

// Members are handed over as two parallel arrays, one of type handles and one of names, matched by
// position. The handles are borrowed: each StructMember refers to a type that must stay alive
// until this returns.
LogicalType LogicalType::structure(std::span<const StructMember> members) {
    std::vector<duckdb_logical_type> types;
    std::vector<std::string> names;
    std::vector<const char*> name_pointers;
    types.reserve(members.size());
    names.reserve(members.size());
    for (const auto& member : members) {
        types.push_back(member.type.handle());
        names.push_back(detail::c_text(member.name, "STRUCT member name"));
    }
    // Pointers are taken only once `names` is complete. A short string keeps its characters inside
    // the string object, so a vector that moved its strings while growing would leave earlier
    // pointers dangling.
    for (const auto& name : names) name_pointers.push_back(name.c_str());
    return adopt(duckdb_create_struct_type(types.data(), name_pointers.data(), members.size()),
                 "STRUCT");
}

// Works as structure does: checked copies first, pointers into them second. The order of `labels`
// becomes the dictionary order, so the first label has index 0.
LogicalType LogicalType::enumeration(std::span<const std::string> labels) {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    texts.reserve(labels.size());
    for (const auto& label : labels) texts.push_back(detail::c_text(label, "ENUM label"));
    for (const auto& text : texts) pointers.push_back(text.c_str());
    return adopt(duckdb_create_enum_type(pointers.data(), labels.size()), "ENUM");
}

duckdb_type LogicalType::id() const { return duckdb_get_type_id(handle()); }

namespace {

// Guards the readers that make sense for a single type id; `name` ends the message, as in "the
// type is no DECIMAL".
void require(const LogicalType& type, duckdb_type expected, const char* name) {
    if (type.id() != expected) throw Error(std::string("the type is no ") + name);
}

}  // namespace

std::uint8_t LogicalType::decimal_width() const {
    require(*this, DUCKDB_TYPE_DECIMAL, "DECIMAL");
    return duckdb_decimal_width(handle());
}

std::uint8_t LogicalType::decimal_scale() const {
    require(*this, DUCKDB_TYPE_DECIMAL, "DECIMAL");
    return duckdb_decimal_scale(handle());
}

duckdb_type LogicalType::decimal_internal_type() const {
    require(*this, DUCKDB_TYPE_DECIMAL, "DECIMAL");
    return duckdb_decimal_internal_type(handle());
}

duckdb_type LogicalType::enum_internal_type() const {
    require(*this, DUCKDB_TYPE_ENUM, "ENUM");
    return duckdb_enum_internal_type(handle());
}

std::uint32_t LogicalType::enum_size() const {
    require(*this, DUCKDB_TYPE_ENUM, "ENUM");
    return duckdb_enum_dictionary_size(handle());
}

std::string LogicalType::enum_label(idx_t index) const {
    // enum_size checks the type as well, so on a type that is no ENUM this throws Error before the
    // index matters. Indexes count from 0: with three labels, 2 is the last valid one and 3
    // throws.
    if (index >= enum_size()) throw std::out_of_range("ENUM label index out of range");
    return detail::take_string(duckdb_enum_dictionary_value(handle(), index));
}

// The temporary LIST is destroyed when the return statement ends. The clone is unaffected, because
// list_child adopted a handle separate from the list's. Should DuckDB fail here, the Error names
// LIST or LIST child, not the type being cloned.
LogicalType LogicalType::clone() const {
    // The C API copies a type only into another one; a list's element is a copy of its own.
    return list(*this).list_child();
}

LogicalType LogicalType::list_child() const {
    // MAP is let through because DuckDB treats it as a LIST of key and value STRUCTs, which is why
    // require, with its single expected id, is not used.
    if (id() != DUCKDB_TYPE_LIST && id() != DUCKDB_TYPE_MAP) throw Error("the type is no LIST");
    return adopt(duckdb_list_type_child_type(handle()), "LIST child");
}

LogicalType LogicalType::array_child() const {
    require(*this, DUCKDB_TYPE_ARRAY, "ARRAY");
    return adopt(duckdb_array_type_child_type(handle()), "ARRAY child");
}

idx_t LogicalType::array_size() const {
    require(*this, DUCKDB_TYPE_ARRAY, "ARRAY");
    return duckdb_array_type_array_size(handle());
}

LogicalType LogicalType::map_key() const {
    require(*this, DUCKDB_TYPE_MAP, "MAP");
    return adopt(duckdb_map_type_key_type(handle()), "MAP key");
}

LogicalType LogicalType::map_value() const {
    require(*this, DUCKDB_TYPE_MAP, "MAP");
    return adopt(duckdb_map_type_value_type(handle()), "MAP value");
}

idx_t LogicalType::struct_size() const {
    require(*this, DUCKDB_TYPE_STRUCT, "STRUCT");
    return duckdb_struct_type_child_count(handle());
}

std::string LogicalType::struct_member_name(idx_t index) const {
    // struct_size does the type check too, so it has to run before DuckDB is asked for the member.
    // The UNION readers below follow the same pattern with union_size.
    if (index >= struct_size()) throw std::out_of_range("STRUCT member index out of range");
    return detail::take_string(duckdb_struct_type_child_name(handle(), index));
}

LogicalType LogicalType::struct_member_type(idx_t index) const {
    if (index >= struct_size()) throw std::out_of_range("STRUCT member index out of range");
    return adopt(duckdb_struct_type_child_type(handle(), index), "STRUCT member");
}

idx_t LogicalType::union_size() const {
    require(*this, DUCKDB_TYPE_UNION, "UNION");
    return duckdb_union_type_member_count(handle());
}

std::string LogicalType::union_member_name(idx_t index) const {
    if (index >= union_size()) throw std::out_of_range("UNION member index out of range");
    return detail::take_string(duckdb_union_type_member_name(handle(), index));
}

LogicalType LogicalType::union_member_type(idx_t index) const {
    if (index >= union_size()) throw std::out_of_range("UNION member index out of range");
    return adopt(duckdb_union_type_member_type(handle(), index), "UNION member");
}

std::optional<std::string> LogicalType::alias() const {
    char* alias = duckdb_logical_type_get_alias(handle());
    // Tested before take_string, which would turn null into an empty string and hide that the type
    // has no alias.
    if (alias == nullptr) return std::nullopt;
    return detail::take_string(alias);
}

}  // namespace vexa::duck
