#pragma once
// One column of a batch: a type, the values in one typed buffer (see Storage in
// data/types.hpp), texts packed in one arena with offsets, and a validity mask with one byte per
// row that exists only once the column holds a null. Nested values are the one kind kept boxed,
// one data::Value per row. Appending never allocates per value beyond the buffers' growth.
//
// A Column is a plain movable value; it is filled by one thread and may then be read by several.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/types.hpp"
#include "data/value.hpp"

namespace vexa::data {

class Column {
  public:
    explicit Column(DataType type);
    Column(Column&&) noexcept = default;
    Column& operator=(Column&&) noexcept = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;

    const DataType& type() const { return type_; }
    Storage storage() const { return storage_; }
    std::size_t size() const { return size_; }
    std::size_t null_count() const { return nulls_; }

    bool is_valid(std::size_t row) const { return valid_.empty() || valid_[row] != 0; }
    //! The mask (1 for a value, 0 for null), or nullptr when every row holds a value.
    const std::uint8_t* validity() const { return valid_.empty() ? nullptr : valid_.data(); }

    //! The stored values; T must be the type of storage() (bool as uint8_t, interval as
    //! Interval). A null row holds an unspecified value.
    template <class T>
    const T* data() const {
        return reinterpret_cast<const T*>(fixed_.get());
    }
    //! The text or bytes at `row` of a text column (empty for a null row).
    std::string_view text(std::size_t row) const {
        return {arena_.data() + offsets_[row], offsets_[row + 1] - offsets_[row]};
    }
    //! The boxed value at `row` of a nested column.
    const Value& nested(std::size_t row) const { return values_[row]; }

    //! The value at `row` boxed as its own kind: integers as int64 or uint64, int128 as Int128,
    //! uint128 as its digits in an Int128 when it fits (else as a float), decimals as Decimal,
    //! datetimes as Timestamp (aware ones at the type's offset), uuids as text.
    Value value(std::size_t row) const;

    void reserve(std::size_t rows);
    //! Room for `bytes` of texts in a text column.
    void reserve_text(std::size_t bytes) { arena_.reserve(bytes); }
    //! The bytes of all texts of a text column.
    std::size_t text_bytes() const { return arena_.size(); }
    //! Appends a null row.
    void append_null();
    //! Appends one value of the column's storage type (uint8_t for a boolean).
    template <class T>
    void append(T value) {
        assert(sizeof(T) == width_);
        ensure(size_ + 1);
        std::memcpy(fixed_.get() + size_ * width_, &value, sizeof value);
        mark_valid(1);
    }
    //! Appends a text or bytes.
    void append_text(std::string_view text);
    //! Appends a nested value.
    void append_value(Value value);

    //! Room for `count` more fixed-width values, which the caller writes at the pointer and then
    //! commits with commit(count); rows are valid unless set_null() says otherwise.
    template <class T>
    T* extend(std::size_t count) {
        assert(sizeof(T) == width_);
        ensure(size_ + count);
        return reinterpret_cast<T*>(fixed_.get() + size_ * width_);
    }
    void commit(std::size_t count) { mark_valid(count); }
    //! Marks an appended row as null.
    void set_null(std::size_t row);

    //! Copies rows [begin, begin + count) of `other`, a column of the same storage.
    void append_rows(const Column& other, std::size_t begin, std::size_t count);

    //! Changes the type to one of the same storage (a column built before its type was known).
    void retype(DataType type);

  private:
    void ensure(std::size_t rows);
    void mark_valid(std::size_t count);

    DataType type_;
    Storage storage_;
    std::size_t width_ = 0;  // bytes per fixed-width value
    std::size_t size_ = 0;
    std::size_t nulls_ = 0;
    std::size_t capacity_ = 0;            // rows the fixed buffer holds
    std::unique_ptr<std::byte[]> fixed_;  // not zeroed: every row is written before it is read
    std::vector<std::uint8_t> valid_;     // empty while there is no null
    std::vector<std::uint64_t> offsets_;  // text: size_ + 1 entries
    std::string arena_;                   // text: all texts, one after another
    std::vector<Value> values_;           // nested
};

}  // namespace vexa::data
