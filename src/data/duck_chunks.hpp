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
// Going back, columns take the DuckDB type of their column type; nested and object columns are
// written as JSON texts (type JSON), null columns as an INTEGER column of nulls.
//
// Stateless apart from the readers, which belong to one result and its thread.

#include <cstddef>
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

}  // namespace vexa::data
