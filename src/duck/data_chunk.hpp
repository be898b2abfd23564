#pragma once
// Data chunks: up to DataChunk::capacity() (2048) rows in column vectors, the unit in which
// DuckDB hands out results and takes in appended data. DataChunk owns its duckdb_data_chunk;
// Vector and Validity are views into it, valid while the chunk lives and until it is reset.
// A chunk and its views are used by one thread at a time.
//
// Reading a column: check the type (Vector::type(), see duck/logical_type.hpp for how each type
// is stored), take the data pointer once with data<T>() and the validity mask once with
// validity(), then index both by row. Strings are read with Vector::string(row).

#include <duckdb.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "duck/logical_type.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

//! The text of a VARCHAR or the bytes of a BLOB as DuckDB stores them: short values inline,
//! longer ones behind a pointer into the vector's storage.
inline std::string_view view(const duckdb_string_t& value) {
    const std::uint32_t length = value.value.inlined.length;
    constexpr std::uint32_t k_inline_length = sizeof value.value.inlined.inlined;
    return length <= k_inline_length ? std::string_view(value.value.inlined.inlined, length)
                                     : std::string_view(value.value.pointer.ptr, length);
}

//! The null mask of a vector: one bit per row, set when the row holds a value.
class Validity {
  public:
    explicit Validity(std::uint64_t* bits) : bits_(bits) {}

    //! True when the vector has no mask, so every row holds a value.
    bool all_valid() const { return bits_ == nullptr; }
    bool is_valid(idx_t row) const {
        return bits_ == nullptr || ((bits_[row / 64] >> (row % 64)) & 1U) != 0;
    }
    //! Marks `row` as holding a value or NULL. Requires a mask (Vector::writable_validity()).
    void set(idx_t row, bool valid) {
        const std::uint64_t bit = std::uint64_t{1} << (row % 64);
        if (valid) {
            bits_[row / 64] |= bit;
        } else {
            bits_[row / 64] &= ~bit;
        }
    }
    std::uint64_t* bits() const { return bits_; }

  private:
    std::uint64_t* bits_;
};

//! A column of a data chunk (or a child of a LIST, STRUCT or ARRAY column). Does not own.
class Vector {
  public:
    explicit Vector(duckdb_vector handle) : handle_(handle) {}

    //! The column's type (an owned copy).
    LogicalType type() const;

    //! The values, stored as described in duck/logical_type.hpp; T must match the type.
    template <class T>
    T* data() const {
        return static_cast<T*>(duckdb_vector_get_data(handle_));
    }

    //! The null mask for reading; all_valid() when the vector has none.
    Validity validity() const { return Validity(duckdb_vector_get_validity(handle_)); }
    //! The null mask for writing, created (all rows valid) when the vector had none.
    Validity writable_validity();
    //! Marks `row` as NULL.
    void set_null(idx_t row) { writable_validity().set(row, false); }

    //! The text or bytes at `row` of a VARCHAR or BLOB vector.
    std::string_view string(idx_t row) const { return view(data<duckdb_string_t>()[row]); }
    //! Stores `text` at `row` of a VARCHAR vector (copied into the vector). Throws Error when
    //! the text is not valid UTF-8, which DuckDB requires and does not check here.
    void assign_string(idx_t row, std::string_view text);
    //! Stores `bytes` at `row` of a BLOB vector (copied into the vector).
    void assign_blob(idx_t row, std::span<const std::byte> bytes);

    //! LIST vectors: the offset/length entries are data<duckdb_list_entry>(); the elements of
    //! all rows are in list_child(), list_size() of them.
    Vector list_child() const;
    idx_t list_size() const;
    //! For writing a LIST vector: make room for `capacity` elements in the child, then set how
    //! many it holds. Data and validity pointers of the child must be taken again afterwards.
    void list_reserve(idx_t capacity);
    void list_set_size(idx_t size);

    //! STRUCT vectors: the vector of member `index`, one value per row of this vector.
    Vector struct_child(idx_t index) const;
    //! ARRAY vectors: the elements, array_size() per row.
    Vector array_child() const;

    duckdb_vector handle() const { return handle_; }

  private:
    duckdb_vector handle_;
};

class DataChunk {
  public:
    //! An empty handle: what the results hand out after their last chunk.
    DataChunk() = default;
    //! Takes ownership of `handle` (may be null).
    explicit DataChunk(duckdb_data_chunk handle) : handle_(handle) {}
    //! A new chunk of zero rows with one column per type, room for capacity() rows. Throws
    //! Error when DuckDB refuses the types.
    explicit DataChunk(std::span<const LogicalType> types);

    //! The number of rows a chunk holds at most (DuckDB's vector size, 2048).
    static idx_t capacity();

    //! Whether this holds a chunk (false for the empty handle).
    explicit operator bool() const { return !handle_.empty(); }

    //! Rows and columns; 0 for the empty handle.
    idx_t size() const;
    idx_t column_count() const;
    //! The column vector at `column`; throws std::out_of_range past the last column.
    Vector vector(idx_t column) const;

    //! Sets the number of rows after writing them (at most capacity()).
    void set_size(idx_t rows);
    //! Back to zero rows with all values valid, for filling the chunk again. Data and validity
    //! pointers must be taken again afterwards.
    void reset();

    duckdb_data_chunk handle() const { return handle_.get(); }
    //! Gives the handle up without destroying it (a chunk that DuckDB lent for filling); the
    //! object is the empty handle afterwards.
    duckdb_data_chunk release() { return handle_.release(); }

  private:
    util::CHandle<duckdb_data_chunk, duckdb_destroy_data_chunk> handle_;
};

}  // namespace vexa::duck
