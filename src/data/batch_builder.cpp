/*
 * Turns values that arrive one at a time, row by row, into columns whose types are found from the
 * values themselves. A column gets its type with the first value it stores as other than null,
 * widens when a wider number arrives, and falls back to boxed objects when the kinds do not mix.
 * Rows are filled through a cursor: next() for each value, end_row() after each row, then
 * finish(), which yields the batch and leaves the builders empty for another one.
 */
#include "data/batch_builder.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vexa::data {

namespace {

// The factor between a decimal and its stored integer: 1.25 at scale 2 is stored as 125. Exponent
// 0 gives 1, which leaves a value unchanged.
Int128 pow10(unsigned exponent) {
    Int128 result = 1;
    while (exponent-- > 0) result *= 10;
    return result;
}

}  // namespace

ColumnBuilder::ColumnBuilder() : column_(make_type(TypeId::null)) {}

DataType ColumnBuilder::type_of(Kind kind, std::uint8_t scale) {
    switch (kind) {
        case Kind::none:
            return make_type(TypeId::null);
        case Kind::boolean:
            return make_type(TypeId::boolean);
        case Kind::integer:
            return make_type(TypeId::int64);
        case Kind::unsigned64:
            return make_type(TypeId::uint64);
        case Kind::int128:
            return make_type(TypeId::int128);
        case Kind::floating:
            return make_type(TypeId::float64);
        case Kind::decimal:
            return make_decimal(38, scale);
        case Kind::string:
            return make_type(TypeId::string);
        case Kind::uuid:
            return make_type(TypeId::uuid);
        case Kind::date:
            return make_type(TypeId::date);
        case Kind::time:
            return make_type(TypeId::time);
        case Kind::naive:
            return make_datetime(TimeUnit::micro, false);
        case Kind::aware:
            // Aware values are brought to UTC before they are stored, hence the offset 0.
            return make_datetime(TimeUnit::micro, true, 0);
        case Kind::interval:
            return make_type(TypeId::interval);
        case Kind::bytes:
            return make_type(TypeId::bytes);
        case Kind::list:
            return make_type(TypeId::list);
        case Kind::dict:
            return make_type(TypeId::structure);
        case Kind::object:
            return make_type(TypeId::object);
    }
    return make_type(TypeId::null);
}

// These hints steer only how values are typed when they arrive; the described type itself is not
// forced on the column. They outlast finish(), so they hold for later batches too.
void ColumnBuilder::follow_description(const DataType& described) {
    expect_unsigned_ = described.id == TypeId::uint64;
    json_texts_ = described.id == TypeId::string && described.json;
    expect_text_ = described.id == TypeId::string;
}

// Gives the column its type and writes the nulls that came before it: after three nulls, the first
// integer lands in row 3. For a decimal, scale_ must be set before the call, as the type is built
// from it.
void ColumnBuilder::start(Kind kind) {
    kind_ = kind;
    DataType type = type_of(kind, scale_);
    type.json = kind == Kind::string && json_texts_;
    column_ = Column(std::move(type));
    column_.reserve(std::max<std::size_t>(leading_nulls_ + 1, 1024));
    for (std::size_t i = 0; i < leading_nulls_; ++i) column_.append_null();
    leading_nulls_ = 0;
}

// The integer at `row` of an integer column of `kind` (integer, unsigned64 or int128).
Int128 ColumnBuilder::integer_at(std::size_t row) const {
    switch (kind_) {
        case Kind::integer:
            return column_.data<std::int64_t>()[row];
        case Kind::unsigned64:
            return column_.data<std::uint64_t>()[row];
        default:
            return column_.data<Int128>()[row];
    }
}

// Rebuilds the column in a wider number type, keeping nulls in their rows. The target scale is
// taken from scale_, so a caller that converts integers to decimals sets it first.
void ColumnBuilder::convert(Kind kind) {
    Column converted(type_of(kind, scale_));
    converted.reserve(column_.size() + 1);
    for (std::size_t row = 0; row < column_.size(); ++row) {
        if (!column_.is_valid(row)) {
            converted.append_null();
            continue;
        }
        switch (kind) {
            case Kind::floating: {
                // Large integers may be rounded here: 9007199254740993 becomes 9007199254740992,
                // as a double holds 53 significant bits.
                const double v = kind_ == Kind::decimal
                                     ? decimal_to_double(column_.data<Int128>()[row], scale_)
                                     : static_cast<double>(integer_at(row));
                converted.append<double>(v);
                break;
            }
            case Kind::unsigned64:
                // The cast relies on uint64() having found no negative value in the column.
                converted.append<std::uint64_t>(
                    static_cast<std::uint64_t>(column_.data<std::int64_t>()[row]));
                break;
            case Kind::int128:
                converted.append<Int128>(integer_at(row));
                break;
            case Kind::decimal: {
                const Int128 v =
                    kind_ == Kind::decimal ? column_.data<Int128>()[row] : integer_at(row);
                converted.append<Int128>(v * pow10(scale_));
                break;
            }
            default:
                break;
        }
    }
    column_ = std::move(converted);
    // Changed only after the loop, because integer_at() and the decimal branches read the old
    // storage by the old kind.
    kind_ = kind;
}

// A text arriving in a bytes column makes it a text column in which the earlier byte strings
// become nulls. The row count stays the same, and the new text then follows as usual.
void ColumnBuilder::texts_from_bytes() {
    Column texts(type_of(Kind::string, 0));
    texts.reserve(column_.size() + 1);
    for (std::size_t row = 0; row < column_.size(); ++row) texts.append_null();
    column_ = std::move(texts);
    kind_ = Kind::string;
}

// Boxes each stored value, so that values of unlike kinds can share the column. There is no way
// back within a batch: once boxed, the column stays so until finish().
void ColumnBuilder::to_objects() {
    Column objects(make_type(TypeId::object));
    objects.reserve(column_.size() + 1);
    for (std::size_t row = 0; row < column_.size(); ++row) {
        objects.append_value(kind_ == Kind::none ? Value() : column_.value(row));
    }
    if (kind_ == Kind::none) {
        for (std::size_t i = 0; i < leading_nulls_; ++i) objects.append_value(Value());
        leading_nulls_ = 0;
    }
    column_ = std::move(objects);
    kind_ = Kind::object;
}

// Makes the column ready for a value of `kind`. True means that the value can be appended in the
// column's own storage; false means that the column holds objects and the value must be boxed.
bool ColumnBuilder::prepare(Kind kind) {
    if (kind_ == kind) return true;
    if (kind_ == Kind::none) {
        start(kind);
        return true;
    }
    const bool integers =
        kind_ == Kind::integer || kind_ == Kind::unsigned64 || kind_ == Kind::int128;
    // Widening goes one way, from the column's kind to that of the new value. A narrower number
    // meeting a wider column would end in to_objects(), so int64(), int128() and decimal() handle
    // that case before they come here.
    const bool widens = (kind == Kind::floating && (integers || kind_ == Kind::decimal)) ||
                        (kind == Kind::int128 && integers) || (kind == Kind::decimal && integers);
    if (widens) {
        convert(kind);
        return true;
    }
    if (kind_ != Kind::object) to_objects();
    return false;
}

void ColumnBuilder::push_object(Value value) { column_.append_value(std::move(value)); }

// Runs exactly one of the two callables, and only after prepare(), which may have replaced
// column_. It also counts the row, so callers must not raise size_ again.
template <class Store, class Box>
void ColumnBuilder::put(Kind kind, Store store, Box box) {
    if (prepare(kind)) {
        store();
    } else {
        push_object(box());
    }
    ++size_;
}

void ColumnBuilder::null() {
    if (kind_ == Kind::none) {
        // Without a type there is no column to append to yet; start() or finish() writes these
        // nulls later.
        ++leading_nulls_;
    } else {
        column_.append_null();
    }
    ++size_;
}

void ColumnBuilder::boolean(bool value) {
    put(
        Kind::boolean, [&] { column_.append<std::uint8_t>(value ? 1 : 0); },
        [&] { return Value(value); });
}

// Fits the value to the column's present number type where that is the wider one. Those branches
// append directly and share the count at the end, while the branches through put() return early,
// since put() has counted the row.
void ColumnBuilder::int64(std::int64_t value) {
    switch (kind_) {
        case Kind::unsigned64:
            if (value >= 0) {
                column_.append<std::uint64_t>(static_cast<std::uint64_t>(value));
            } else {
                // An unsigned column cannot hold a negative value: 5 followed by -1 makes both
                // 128-bit integers.
                convert(Kind::int128);
                column_.append<Int128>(value);
            }
            break;
        case Kind::floating:
            column_.append<double>(static_cast<double>(value));
            break;
        case Kind::int128:
            column_.append<Int128>(value);
            break;
        case Kind::decimal:
            column_.append<Int128>(Int128{value} * pow10(scale_));
            break;
        case Kind::none:
            // A column described as unsigned starts as such even with small values, so its type
            // does not hang on whether a large one turns up. A negative first value starts a
            // signed column instead.
            if (expect_unsigned_ && value >= 0) {
                put(
                    Kind::unsigned64,
                    [&] { column_.append<std::uint64_t>(static_cast<std::uint64_t>(value)); },
                    [&] { return Value(value); });
                return;
            }
            [[fallthrough]];
        default:
            put(
                Kind::integer, [&] { column_.append<std::int64_t>(value); },
                [&] { return Value(value); });
            return;
    }
    ++size_;
}

void ColumnBuilder::uint64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        int64(static_cast<std::int64_t>(value));
        return;
    }
    // Beyond int64: an unsigned column holds it exactly as long as nothing is negative.
    if (kind_ == Kind::integer) {
        bool negative = false;
        for (std::size_t row = 0; row < column_.size() && !negative; ++row) {
            negative = column_.is_valid(row) && column_.data<std::int64_t>()[row] < 0;
        }
        // With 1 and 2 stored, 9223372036854775808 makes the column unsigned; with -1 among them,
        // only 128 bits hold both ends.
        convert(negative ? Kind::int128 : Kind::unsigned64);
    }
    if (kind_ == Kind::none || kind_ == Kind::unsigned64) {
        put(
            Kind::unsigned64, [&] { column_.append<std::uint64_t>(value); },
            [&] { return Value(value); });
        return;
    }
    // What is left is a wider number column, or one that will hold objects; int128() sorts these
    // out.
    int128(static_cast<Int128>(value));
}

void ColumnBuilder::int128(Int128 value) {
    switch (kind_) {
        case Kind::floating:
            column_.append<double>(static_cast<double>(value));
            break;
        case Kind::decimal:
            column_.append<Int128>(value * pow10(scale_));
            break;
        default:
            put(
                Kind::int128, [&] { column_.append<Int128>(value); }, [&] { return Value(value); });
            return;
    }
    ++size_;
}

void ColumnBuilder::float64(double value) {
    put(
        Kind::floating, [&] { column_.append<double>(value); }, [&] { return Value(value); });
}

// Keeps one scale for the whole column, the largest seen so far. In a floating column the value is
// stored as a double instead, and in a column that is not numeric it is boxed with its own scale.
void ColumnBuilder::decimal(Int128 unscaled, std::uint8_t scale) {
    if (kind_ == Kind::floating) {
        column_.append<double>(decimal_to_double(unscaled, scale));
        ++size_;
        return;
    }
    if (kind_ == Kind::none) scale_ = scale;
    if (kind_ == Kind::integer || kind_ == Kind::unsigned64 || kind_ == Kind::int128) {
        // Set before prepare(), whose conversion multiplies by it: an integer 7 followed by 1.25
        // is stored as 700 and 125 at scale 2.
        scale_ = scale;
    }
    if (!prepare(Kind::decimal)) {
        push_object(Value(Decimal{unscaled, scale}));
        ++size_;
        return;
    }
    if (scale > scale_) {
        // Every value of the column takes the larger scale.
        Column rescaled(make_decimal(38, scale));
        rescaled.reserve(column_.size() + 1);
        // For 1.5 followed by 1.25 the factor is 10: the stored 15 becomes 150, and 125 follows at
        // scale 2.
        const Int128 factor = pow10(scale - scale_);
        for (std::size_t row = 0; row < column_.size(); ++row) {
            if (column_.is_valid(row)) {
                rescaled.append<Int128>(column_.data<Int128>()[row] * factor);
            } else {
                rescaled.append_null();
            }
        }
        column_ = std::move(rescaled);
        scale_ = scale;
    }
    // The exponent cannot be negative, as scale_ is by now at least `scale`: 0.5 in a column of
    // scale 2 is 5 * 10, stored as 50.
    column_.append<Int128>(unscaled * pow10(scale_ - scale));
    ++size_;
}

void ColumnBuilder::string(std::string_view value) {
    if (kind_ == Kind::bytes) texts_from_bytes();
    put(
        Kind::string, [&] { column_.append_text(value); }, [&] { return Value(value); });
}

void ColumnBuilder::uuid(std::string_view text) {
    put(
        Kind::uuid, [&] { column_.append_text(text); }, [&] { return Value(text); });
}

void ColumnBuilder::date(util::Date value) {
    put(
        Kind::date, [&] { column_.append<std::int32_t>(value.days); },
        [&] { return Value(value); });
}

void ColumnBuilder::time(util::Time value) {
    put(
        Kind::time, [&] { column_.append<std::int64_t>(value.micros); },
        [&] { return Value(value); });
}

void ColumnBuilder::datetime(util::DateTime value) {
    const std::int64_t offset = value.utc_offset.value_or(0);
    // With and without an offset are two kinds, so mixing them boxes the column. The offset is in
    // seconds and is taken off: 12:00 at 7200 is stored as 10:00 UTC.
    put(
        value.utc_offset ? Kind::aware : Kind::naive,
        [&] { column_.append<std::int64_t>(value.micros - offset * util::k_micros_per_second); },
        [&] { return Value(value); });
}

void ColumnBuilder::timedelta(Interval value) {
    put(
        Kind::interval, [&] { column_.append<Interval>(value); }, [&] { return Value(value); });
}

void ColumnBuilder::bytes(std::span<const std::byte> value) {
    // Bytes among texts (a text that is no UTF-8) keep the column a text column: the value
    // takes the form a byte string has in the answers and files, none.
    if (kind_ == Kind::string || (kind_ == Kind::none && expect_text_)) {
        // null() counts the row itself. In a column not yet started this only adds a leading null,
        // so a column with nothing but such bytes ends with the null type.
        null();
        return;
    }
    const std::string_view raw(reinterpret_cast<const char*>(value.data()), value.size());
    put(
        Kind::bytes, [&] { column_.append_text(raw); },
        [&] { return Value(Bytes{std::string(raw)}); });
}

void ColumnBuilder::value(const Value& value) {
    // Picks the method by the type the value holds, so a boxed value follows the same typing rules
    // as one passed directly. Lists, dicts and maps are handed on as the whole Value, since
    // nested() stores them in that form.
    struct Visitor {
        ColumnBuilder& b;
        const Value& whole;
        void operator()(std::monostate) { b.null(); }
        void operator()(bool v) { b.boolean(v); }
        void operator()(std::int64_t v) { b.int64(v); }
        void operator()(std::uint64_t v) { b.uint64(v); }
        void operator()(Int128 v) { b.int128(v); }
        void operator()(double v) { b.float64(v); }
        void operator()(const Decimal& v) { b.decimal(v.unscaled, v.scale); }
        void operator()(const std::string& v) { b.string(v); }
        void operator()(const Bytes& v) {
            b.bytes(std::as_bytes(std::span<const char>(v.data.data(), v.data.size())));
        }
        void operator()(util::Date v) { b.date(v); }
        void operator()(util::Time v) { b.time(v); }
        void operator()(const Timestamp& v) { b.datetime(v.value); }
        void operator()(const Interval& v) { b.timedelta(v); }
        void operator()(const List&) { b.nested(Kind::list, whole); }
        void operator()(const Dict&) { b.nested(Kind::dict, whole); }
        void operator()(const Map&) { b.nested(Kind::object, whole); }
    };
    std::visit(Visitor{*this, value}, value.storage());
}

void ColumnBuilder::nested(Kind kind, const Value& value) {
    put(
        kind, [&] { column_.append_value(value); }, [&] { return value; });
}

// Hands over the column and returns to the untyped state, so the next batch finds its type anew
// from its own values. A column that saw only nulls gets the null type but keeps its length.
Column ColumnBuilder::finish() {
    if (kind_ == Kind::none) {
        Column nulls(make_type(TypeId::null));
        for (std::size_t i = 0; i < leading_nulls_; ++i) nulls.append_null();
        leading_nulls_ = 0;
        size_ = 0;
        return nulls;
    }
    Column done = std::exchange(column_, Column(make_type(TypeId::null)));
    kind_ = Kind::none;
    size_ = 0;
    scale_ = 0;
    return done;
}

BatchBuilder::BatchBuilder(std::vector<std::string> names)
    : names_(std::move(names)), columns_(names_.size()) {}

// Counts complete rows as the shortest column: with sizes 3, 2 and 2 in the middle of a row, the
// answer is 2.
std::size_t BatchBuilder::num_rows() const {
    std::size_t rows = std::numeric_limits<std::size_t>::max();
    for (const ColumnBuilder& column : columns_) rows = std::min(rows, column.size());
    return columns_.empty() ? 0 : rows;
}

// Moves the cursor at once, so the caller must append exactly one value to the returned builder, a
// null included. After the last column it throws until end_row() is called.
ColumnBuilder& BatchBuilder::next() {
    if (cursor_ >= columns_.size()) {
        throw DataError("a row has more values than the result has columns (" +
                        std::to_string(columns_.size()) + ")");
    }
    return columns_[cursor_++];
}

// Required after each row; a short row is refused here, and the cursor stays where it was.
void BatchBuilder::end_row() {
    if (cursor_ != columns_.size()) {
        throw DataError("a row has " + std::to_string(cursor_) + " values, the result has " +
                        std::to_string(columns_.size()) + " columns");
    }
    cursor_ = 0;
}

Batch BatchBuilder::finish() {
    if (cursor_ != 0) throw DataError("the last row of the batch is not finished");
    std::vector<Column> columns;
    columns.reserve(columns_.size());
    for (ColumnBuilder& builder : columns_) {
        // Catches a builder that was handed out but given no value, or more than one. The check is
        // a loop of its own so that a failure leaves the builders' contents untouched.
        if (builder.size() != columns_.front().size()) {
            throw DataError("the columns of a batch differ in length");
        }
    }
    for (ColumnBuilder& builder : columns_) columns.push_back(builder.finish());
    // The names are passed without being moved, as the next batch needs them again.
    return Batch::make(names_, std::move(columns));
}

}  // namespace vexa::data
