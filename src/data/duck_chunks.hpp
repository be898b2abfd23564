#pragma once
// The one road between DuckDB data chunks and batches, both ways: DuckDB results become columns
// straight from their chunk vectors, and batches become chunks for the appender (see
// data/duck_load.hpp).
//
// DuckDB types map to column types as follows: BOOLEAN, the integers, HUGEINT, UHUGEINT, FLOAT,
// DOUBLE, DECIMAL, DATE, INTERVAL, VARCHAR (also JSON), BLOB and UUID to their namesakes; ENUM and
// BIT to texts (the label, the digits); TIME, TIME_NS and TIMETZ to times of day (to the
// microsecond; a TIMETZ keeps its local time); TIMESTAMP_S / _MS / TIMESTAMP / _NS to naive
// datetimes in their unit and TIMESTAMPTZ to an aware datetime at UTC; LIST and ARRAY to list,
// STRUCT to structure, MAP to map, UNION to object (the value of its member), and the type of a
// bare NULL to null. Other types (BIGNUM) are refused with DataError.
//
// Going back, columns take the DuckDB type of their column type: a nested type that names its
// members becomes LIST, STRUCT or MAP of their types, object columns and nested ones whose members
// are not known are written as JSON texts (type JSON), null columns as an INTEGER column of nulls.
//
// Stateless apart from the readers, which belong to one result and its thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/batch.hpp"
#include "data/error.hpp"
#include "duck/data_chunk.hpp"
#include "duck/logical_type.hpp"

namespace vexa::data {

//! The column type a DuckDB column of `type` becomes; throws DataError for a type that has none.
DataType data_type_of(const duck::LogicalType& type);

//! The DuckDB type of the chunks written for a column of `type`.
duck::LogicalType duck_type_of(const DataType& type);
//! The DuckDB type of a table column that holds a column of `type` (JSON for nested values).
duck::LogicalType table_type_of(const DataType& type);

//! The type as DuckDB's SQL writes it, for CREATE TABLE ("DECIMAL(18,2)", "INTEGER[]",
//! "STRUCT(\"a\" INTEGER)", "JSON").
std::string type_sql(const duck::LogicalType& type);

//! Reads the chunks of one DuckDB result into columns.
class ChunkReader {
  public:
    //! A reader for chunks whose columns have `types`; throws DataError for a type the model
    //! has no column type for.
    explicit ChunkReader(const std::vector<duck::LogicalType>& types);
    ChunkReader(ChunkReader&&) noexcept;
    ChunkReader& operator=(ChunkReader&&) noexcept;
    ~ChunkReader();

    //! The column types, in order.
    std::vector<DataType> types() const;
    //! Empty columns of these types with room for `rows` rows.
    std::vector<Column> make_columns(std::size_t rows) const;
    //! Appends rows [begin, begin + count) of `chunk` to `columns` (from make_columns).
    void read(const duck::DataChunk& chunk, std::size_t begin, std::size_t count,
              std::vector<Column>& columns) const;

    struct Decoder;

  private:
    std::vector<Decoder> decoders_;
};

//! Writes rows [begin, begin + count) of `batch`, count at most duck::DataChunk::capacity(),
//! into `chunk`, whose columns have the duck_type_of types of the batch's columns; the chunk is
//! reset first. Throws DataError for a uuid column holding a text that is no UUID.
void write_chunk(const Batch& batch, std::size_t begin, std::size_t count, duck::DataChunk& chunk);

//! The same into columns of other types, one per column of `batch`, each the column's own type,
//! a nested type with the members of its values (data/nested_types.hpp) or the column's
//! file_type_of type: `chunk` has their duck_type_of types. A value that the target type cannot
//! hold exactly fails with DataError naming the column.
void write_chunk(const Batch& batch, std::span<const DataType> targets, std::size_t begin,
                 std::size_t count, duck::DataChunk& chunk);

//! The type in which a Parquet file holds values of `type` without changing them: durations
//! (intervals) as 64-bit counts of microseconds, as Arrow stores a duration (months count 30
//! days); 128-bit integers as DECIMAL(38,0), since a Parquet file has no 128-bit integers (DuckDB
//! would write floats); nested members likewise; every other type as it is.
DataType file_type_of(const DataType& type);

//! file_type_of for a column of a DuckDB result: the DuckDB type in which a Parquet file holds a
//! column of DuckDB type `type` (INTERVAL as BIGINT, HUGEINT and UHUGEINT as DECIMAL(38,0), also
//! as the members of LIST, ARRAY, MAP and STRUCT types), or nullopt when it holds it as it is.
std::optional<duck::LogicalType> file_duck_type(const duck::LogicalType& type);
//! Writes the first `count` values of `in`, a vector of a type that file_duck_type changes, into
//! `out`, of the type it answers. Throws DataError naming `column` for a value that type cannot
//! hold (a span beyond 2^63 microseconds, an integer of more than 38 digits).
void write_file_values(const duck::Vector& in, std::size_t count, duck::Vector out,
                       const std::string& column);

}  // namespace vexa::data
