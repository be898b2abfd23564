/*
 * Stores the rows of one column in the buffer its storage calls for: fixed-width bytes, packed
 * texts with offsets, or boxed values. An append writes the row's data first, then mark_valid()
 * counts it, and only then may set_null() flag it, since the mask is sized from size_. value()
 * goes the other way, combining the storage with the logical type to box a row.
 */
#include "data/column.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexa::data {

namespace {

std::size_t width_of(Storage storage) {
    switch (storage) {
        case Storage::u8:
            return 1;
        case Storage::i32:
            return 4;
        case Storage::i64:
        case Storage::u64:
        case Storage::f64:
            return 8;
        case Storage::i128:
        case Storage::interval:
            return 16;
        // Width 0 means there is no fixed-width buffer, and ensure() then does nothing.
        case Storage::none:
        case Storage::text:
        case Storage::value:
            return 0;
    }
    return 0;
}

}  // namespace

Column::Column(DataType type)
    : type_(std::move(type)), storage_(storage_of(type_.id)), width_(width_of(storage_)) {
    // The leading 0 lets row 0 be sliced like the others, from offsets_[0] to offsets_[1].
    if (storage_ == Storage::text) offsets_.push_back(0);
}

void Column::retype(DataType type) {
    // The stored bytes stay as they are and are only read differently: uint128 may become decimal,
    // both 16-byte integers, but not a float.
    if (storage_of(type.id) != storage_) {
        throw std::logic_error("a column keeps its storage when it is retyped");
    }
    type_ = std::move(type);
}

void Column::reserve(std::size_t rows) {
    if (width_ != 0) ensure(rows);
    if (storage_ == Storage::text) offsets_.reserve(rows + 1);
    if (storage_ == Storage::value) values_.reserve(rows);
}

void Column::ensure(std::size_t rows) {
    if (rows <= capacity_ || width_ == 0) return;
    // Doubling keeps repeated single appends cheap: 64 full rows asked for a 65th grow to 128,
    // while a first request for 500 gets exactly 500.
    const std::size_t capacity = std::max({rows, capacity_ * 2, std::size_t{64}});
    auto grown = std::make_unique_for_overwrite<std::byte[]>(capacity * width_);
    if (size_ != 0) std::memcpy(grown.get(), fixed_.get(), size_ * width_);
    fixed_ = std::move(grown);
    capacity_ = capacity;
}

void Column::mark_valid(std::size_t count) {
    size_ += count;
    // Without a mask the new rows already count as valid; an existing mask must keep one entry per
    // row.
    if (!valid_.empty()) valid_.resize(size_, 1);
}

void Column::set_null(std::size_t row) {
    // The first null creates the mask, with 1 for the rows counted so far, so `row` must be below
    // size_ by now. Marking the same row twice counts one null.
    if (valid_.empty()) valid_.assign(size_, 1);
    if (valid_[row] != 0) {
        valid_[row] = 0;
        ++nulls_;
    }
}

void Column::append_null() {
    switch (storage_) {
        case Storage::none:
            mark_valid(1);
            break;
        case Storage::text:
            // Repeating the end offset makes an empty text: offsets 0, 3 become 0, 3, 3.
            offsets_.push_back(arena_.size());
            mark_valid(1);
            break;
        case Storage::value:
            values_.emplace_back();
            mark_valid(1);
            break;
        default:
            ensure(size_ + 1);
            // Nulls hold zero bytes, so that copies of them are deterministic.
            std::memset(fixed_.get() + size_ * width_, 0, width_);
            mark_valid(1);
            break;
    }
    set_null(size_ - 1);
}

void Column::append_text(std::string_view text) {
    assert(storage_ == Storage::text);
    arena_.append(text);
    offsets_.push_back(arena_.size());
    mark_valid(1);
}

void Column::append_value(Value value) {
    assert(storage_ == Storage::value);
    // Read before the move below empties `value`; a boxed null must also reach the mask, or
    // null_count() would miss it.
    const bool null = value.is_null();
    values_.push_back(std::move(value));
    mark_valid(1);
    if (null) set_null(size_ - 1);
}

void Column::append_rows(const Column& other, std::size_t begin, std::size_t count) {
    assert(other.storage_ == storage_);
    const std::size_t start = size_;
    switch (storage_) {
        case Storage::none:
            break;
        case Storage::text: {
            const std::uint64_t from = other.offsets_[begin];
            const std::uint64_t to = other.offsets_[begin + count];
            // May wrap below zero, which unsigned addition undoes: with 3 bytes here and `from`
            // 10, a source offset of 12 still becomes 5.
            const std::uint64_t shift = arena_.size() - from;
            arena_.append(other.arena_, from, to - from);
            for (std::size_t i = 1; i <= count; ++i) {
                offsets_.push_back(other.offsets_[begin + i] + shift);
            }
            break;
        }
        case Storage::value:
            values_.insert(values_.end(), other.values_.begin() + begin,
                           other.values_.begin() + begin + count);
            break;
        default:
            ensure(size_ + count);
            std::memcpy(fixed_.get() + size_ * width_, other.fixed_.get() + begin * width_,
                        count * width_);
            break;
    }
    mark_valid(count);
    // Runs after mark_valid() because set_null() needs the copied rows counted. A source without a
    // mask has no nulls to carry over.
    if (!other.valid_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (other.valid_[begin + i] == 0) set_null(start + i);
        }
    }
}

Value Column::value(std::size_t row) const {
    // Comes first because a null fixed-width row from append_null() holds zero bytes, which would
    // otherwise be boxed as 0 or false.
    if (!is_valid(row)) return Value();
    switch (storage_) {
        case Storage::none:
            return Value();
        case Storage::u8:
            return Value(data<std::uint8_t>()[row] != 0);
        case Storage::u64:
            return Value(data<std::uint64_t>()[row]);
        case Storage::f64:
            return Value(data<double>()[row]);
        case Storage::i32:
            return Value(util::Date{data<std::int32_t>()[row]});
        case Storage::interval:
            return Value(data<Interval>()[row]);
        case Storage::value:
            return values_[row];
        case Storage::text:
            if (type_.id == TypeId::bytes) return Value(Bytes{std::string(text(row))});
            return Value(text(row));
        case Storage::i64: {
            const std::int64_t v = data<std::int64_t>()[row];
            if (type_.id == TypeId::time) return Value(util::Time{v});
            if (type_.id == TypeId::datetime) {
                return Value(to_timestamp(v, type_.unit, type_.aware, type_.utc_offset));
            }
            return Value(v);
        }
        case Storage::i128: {
            const Int128 v = data<Int128>()[row];
            if (type_.id == TypeId::decimal) return Value(Decimal{v, type_.scale});
            // A set top bit means the unsigned value exceeds Int128, so it is boxed as a rounded
            // double: all bits set gives about 3.4e38 instead of -1.
            if (type_.id == TypeId::uint128 && v < 0) {
                return Value(static_cast<double>(static_cast<unsigned __int128>(v)));
            }
            return Value(v);
        }
    }
    return Value();
}

}  // namespace vexa::data
