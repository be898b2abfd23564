#pragma once
// DuckDB column types (RAII over duckdb_logical_type): the type id and, for the types that have
// them, their details (DECIMAL width, scale and storage, ENUM dictionary, LIST / ARRAY / MAP
// children, STRUCT members). A LogicalType owns its handle, is move-only and may be read from
// any thread. Types got from a result or vector describe it and stay valid on their own.
//
// How values of each type are stored in a vector (duck/data_chunk.hpp):
//   BOOLEAN bool; TINYINT..BIGINT int8_t..int64_t; UTINYINT..UBIGINT uint8_t..uint64_t;
//   HUGEINT duckdb_hugeint; FLOAT float; DOUBLE double; DATE duckdb_date (days since 1970-01-01);
//   TIME duckdb_time (microseconds); TIMESTAMP and TIMESTAMP_TZ duckdb_timestamp (microseconds
//   since 1970-01-01, TIMESTAMP_TZ in UTC); TIMESTAMP_S/_MS/_NS int64 in their unit; INTERVAL
//   duckdb_interval; VARCHAR and BLOB duckdb_string_t; DECIMAL the integer of
//   decimal_internal_type() (value * 10^scale); ENUM the unsigned integer of
//   enum_internal_type() indexing the dictionary; LIST duckdb_list_entry into list_child();
//   STRUCT no data of its own, one child vector per member; UUID duckdb_hugeint.

#include <duckdb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/c_handle.hpp"

namespace vexa::duck {

class LogicalType;

//! One member of a STRUCT type being built.
struct StructMember {
    std::string name;
    const LogicalType& type;
};

class LogicalType {
  public:
    //! A type without parameters (BIGINT, VARCHAR, TIMESTAMP_TZ...). Throws Error for the ids
    //! that need parameters (DECIMAL, ENUM, LIST, STRUCT, MAP, ARRAY, UNION) or are invalid.
    explicit LogicalType(duckdb_type id);
    //! Takes ownership of `handle`, which must not be null.
    explicit LogicalType(duckdb_logical_type handle);

    //! DECIMAL(width, scale); width 1..38, scale <= width.
    static LogicalType decimal(std::uint8_t width, std::uint8_t scale);
    static LogicalType list(const LogicalType& child);
    static LogicalType array(const LogicalType& child, idx_t size);
    static LogicalType map(const LogicalType& key, const LogicalType& value);
    static LogicalType structure(std::span<const StructMember> members);
    //! ENUM of the given labels, in order.
    static LogicalType enumeration(std::span<const std::string> labels);

    //! An equal type with a handle of its own (details and alias included).
    LogicalType clone() const;

    duckdb_type id() const;

    //! DECIMAL only.
    std::uint8_t decimal_width() const;
    std::uint8_t decimal_scale() const;
    //! The integer type that stores the DECIMAL: SMALLINT, INTEGER, BIGINT or HUGEINT.
    duckdb_type decimal_internal_type() const;

    //! ENUM only: the unsigned integer type of the stored index, the number of labels and the
    //! label at `index`.
    duckdb_type enum_internal_type() const;
    std::uint32_t enum_size() const;
    std::string enum_label(idx_t index) const;

    //! LIST (and MAP, whose child is the STRUCT of key and value): the element type.
    LogicalType list_child() const;
    //! ARRAY only.
    LogicalType array_child() const;
    idx_t array_size() const;
    //! MAP only.
    LogicalType map_key() const;
    LogicalType map_value() const;

    //! STRUCT only: number, names and types of the members.
    idx_t struct_size() const;
    std::string struct_member_name(idx_t index) const;
    LogicalType struct_member_type(idx_t index) const;

    //! UNION only: number, tags and types of the members.
    idx_t union_size() const;
    std::string union_member_name(idx_t index) const;
    LogicalType union_member_type(idx_t index) const;

    //! The alias of a user-defined type name, if it has one.
    std::optional<std::string> alias() const;

    //! The handle, owned by this object.
    duckdb_logical_type handle() const { return handle_.get(); }

  private:
    util::CHandle<duckdb_logical_type, duckdb_destroy_logical_type> handle_;
};

}  // namespace vexa::duck
