/*
 * Gives typed access to DuckDB's column vectors and owns the chunks that hold them. A DataChunk
 * creates or adopts a chunk and hands out Vector views by column index; nested columns give
 * further views for their children. A writer fills the vectors first and then calls set_size()
 * with the number of rows.
 */
#include "duck/data_chunk.hpp"

#include <stdexcept>
#include <string>

#include "duck/detail.hpp"
#include "duck/error.hpp"
#include "util/utf8.hpp"

namespace vexa::duck {

LogicalType Vector::type() const { return LogicalType(duckdb_vector_get_column_type(handle_)); }

// The mask pointer is fetched after the ensure call, because a vector without a mask returns null
// and Validity::set() would write through it.
Validity Vector::writable_validity() {
    duckdb_vector_ensure_validity_writable(handle_);
    return Validity(duckdb_vector_get_validity(handle_));
}

void Vector::assign_string(idx_t row, std::string_view text) {
    if (!util::is_valid_utf8(text)) throw Error("text for a VARCHAR is not valid UTF-8");
    duckdb_vector_assign_string_element_len(handle_, row, text.data(), text.size());
}

void Vector::assign_blob(idx_t row, std::span<const std::byte> bytes) {
    // DuckDB stores blobs and strings the same way, so the string call serves here; the bytes may
    // be anything, hence no UTF-8 check.
    duckdb_vector_assign_string_element_len(
        handle_, row, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Vector Vector::list_child() const { return Vector(duckdb_list_vector_get_child(handle_)); }

idx_t Vector::list_size() const { return duckdb_list_vector_get_size(handle_); }

void Vector::list_reserve(idx_t capacity) {
    if (duckdb_list_vector_reserve(handle_, capacity) == DuckDBError) {
        throw Error("DuckDB could not reserve " + std::to_string(capacity) + " list elements");
    }
}

void Vector::list_set_size(idx_t size) {
    if (duckdb_list_vector_set_size(handle_, size) == DuckDBError) {
        throw Error("DuckDB could not set the list size to " + std::to_string(size));
    }
}

Vector Vector::struct_child(idx_t index) const {
    return Vector(duckdb_struct_vector_get_child(handle_, index));
}

Vector Vector::array_child() const { return Vector(duckdb_array_vector_get_child(handle_)); }

DataChunk::DataChunk(std::span<const LogicalType> types) {
    // These handles are borrowed: the LogicalType objects in types keep owning them and outlive
    // the call.
    std::vector<duckdb_logical_type> handles;
    handles.reserve(types.size());
    for (const auto& type : types) handles.push_back(type.handle());
    handle_.reset(duckdb_create_data_chunk(handles.data(), handles.size()));
    if (!handle_) throw Error("DuckDB could not make a data chunk of these types");
}

idx_t DataChunk::capacity() { return duckdb_vector_size(); }

// The null check lets a loop over results ask the empty handle for its size and get 0.
idx_t DataChunk::size() const { return handle_ ? duckdb_data_chunk_get_size(handle()) : 0; }

idx_t DataChunk::column_count() const {
    return handle_ ? duckdb_data_chunk_get_column_count(handle()) : 0;
}

Vector DataChunk::vector(idx_t column) const {
    // An empty handle has zero columns, so every index throws here before the null handle reaches
    // DuckDB.
    if (column >= column_count()) throw std::out_of_range("data chunk column out of range");
    return Vector(duckdb_data_chunk_get_vector(handle(), column));
}

void DataChunk::set_size(idx_t rows) {
    // With a capacity of 2048, 2048 rows are accepted and 2049 throw.
    if (rows > capacity()) {
        throw std::out_of_range("a data chunk holds at most " + std::to_string(capacity()) +
                                " rows");
    }
    duckdb_data_chunk_set_size(handle(), rows);
}

void DataChunk::reset() { duckdb_data_chunk_reset(handle()); }

}  // namespace vexa::duck
