#pragma once
// Building batches from a driver's values, row by row or column by column. A column's type is
// decided by the values it receives, as a data frame decides it: the first kind of value fixes
// the type, integers beyond int64 make an unsigned 64-bit column while no value is negative (a
// 128-bit one else), integers and floats make a float column, integers and decimals a decimal
// column (at the largest scale), decimals and floats a float column, aware date-times are kept as
// UTC instants, a column that only receives nulls has the type null ("NoneType"), texts and bytes
// make a text column in which the bytes are nulls (a text that is no UTF-8 comes as bytes, and
// a byte string shows as none in every answer and file), and kinds that no type holds together
// make an `object` column that keeps every value as it came. Engines that
// answer streams of data frames build each frame with one BatchBuilder.
//
// A builder is used by one thread. Texts must be valid UTF-8 (the JSON writer shows invalid
// bytes as U+FFFD); bytes may be anything.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/batch.hpp"
#include "data/column.hpp"
#include "data/error.hpp"
#include "data/value.hpp"

namespace vexa::data {

//! The values of one column, whose type follows from them.
class ColumnBuilder {
  public:
    ColumnBuilder();
    ColumnBuilder(ColumnBuilder&&) noexcept = default;
    ColumnBuilder& operator=(ColumnBuilder&&) noexcept = default;

    std::size_t size() const { return size_; }

    void null();
    void boolean(bool value);
    void int64(std::int64_t value);
    void uint64(std::uint64_t value);
    void int128(Int128 value);
    void float64(double value);
    //! unscaled / 10^scale, scale at most 38.
    void decimal(Int128 unscaled, std::uint8_t scale);
    void string(std::string_view value);
    void date(util::Date value);
    void time(util::Time value);
    //! Naive or aware (with utc_offset); an aware value is kept as its UTC instant.
    void datetime(util::DateTime value);
    void timedelta(Interval value);
    void bytes(std::span<const std::byte> value);
    //! A UUID in its text form.
    void uuid(std::string_view text);
    //! Any value: scalars go to the calls above; a List makes a list column, a Dict a dict
    //! (structure) column.
    void value(const Value& value);

    //! Takes from the type a driver describes the column by what its values cannot tell, for
    //! this and every later batch: a uint64 column holds its integers unsigned from the first
    //! one on (a first batch of small values would else make it signed, and one beyond int64
    //! in a later batch unsigned), and the texts of a JSON text column (DataType::json) are
    //! marked as documents, and a text column takes bytes as nulls from the first value on. A
    //! negative value still widens an unsigned column to 128 bits, and nulls alone still make
    //! the type null.
    void follow_description(const DataType& described);

    //! The column, typed by its values; the builder is empty afterwards.
    Column finish();

  private:
    enum class Kind : std::uint8_t {
        none,  // no value yet (only nulls)
        boolean,
        integer,
        unsigned64,  // 64-bit integers none of which is negative, one beyond int64
        int128,
        floating,
        decimal,
        string,
        uuid,
        date,
        time,
        naive,
        aware,
        interval,
        bytes,
        list,
        dict,
        object,
    };

    //! Makes the column ready for a value of `kind`, converting what it holds when the kinds
    //! meet in a wider one; false when the value must go in as it is (an object column).
    bool prepare(Kind kind);
    static DataType type_of(Kind kind, std::uint8_t scale);
    void nested(Kind kind, const Value& value);
    void start(Kind kind);
    void convert(Kind kind);
    Int128 integer_at(std::size_t row) const;
    void to_objects();
    //! A bytes column becomes a text column whose rows so far are nulls.
    void texts_from_bytes();
    void push_object(Value value);
    //! Appends one value of `kind`: stored by `store` when the column holds that kind, else as the
    //! value `box` makes, in an object column.
    template <class Store, class Box>
    void put(Kind kind, Store store, Box box);

    Kind kind_ = Kind::none;
    std::size_t size_ = 0;
    std::size_t leading_nulls_ = 0;  // nulls before the first value
    std::uint8_t scale_ = 0;         // decimal
    bool expect_unsigned_ = false;   // follow_description, kept across batches
    bool json_texts_ = false;        // likewise
    bool expect_text_ = false;       // likewise
    Column column_;
};

class BatchBuilder {
  public:
    //! A builder for columns named `names`, in order.
    explicit BatchBuilder(std::vector<std::string> names);

    std::size_t num_columns() const { return columns_.size(); }
    //! Complete rows so far (the length of column 0 when building column by column).
    std::size_t num_rows() const;

    //! Column by column: the builder of column `index`.
    ColumnBuilder& column(std::size_t index) { return columns_.at(index); }

    //! Row by row: each call appends to the next column of the current row. Appending past the
    //! last column throws DataError.
    BatchBuilder& null() { return next().null(), *this; }
    BatchBuilder& boolean(bool v) { return next().boolean(v), *this; }
    BatchBuilder& int64(std::int64_t v) { return next().int64(v), *this; }
    BatchBuilder& uint64(std::uint64_t v) { return next().uint64(v), *this; }
    BatchBuilder& int128(Int128 v) { return next().int128(v), *this; }
    BatchBuilder& float64(double v) { return next().float64(v), *this; }
    BatchBuilder& decimal(Int128 unscaled, std::uint8_t scale) {
        return next().decimal(unscaled, scale), *this;
    }
    BatchBuilder& string(std::string_view v) { return next().string(v), *this; }
    BatchBuilder& date(util::Date v) { return next().date(v), *this; }
    BatchBuilder& time(util::Time v) { return next().time(v), *this; }
    BatchBuilder& datetime(util::DateTime v) { return next().datetime(v), *this; }
    BatchBuilder& timedelta(Interval v) { return next().timedelta(v), *this; }
    BatchBuilder& bytes(std::span<const std::byte> v) { return next().bytes(v), *this; }
    BatchBuilder& uuid(std::string_view v) { return next().uuid(v), *this; }
    BatchBuilder& value(const Value& v) { return next().value(v), *this; }
    //! Ends the current row; throws DataError when it has fewer values than there are columns.
    void end_row();

    //! The batch of everything appended, with the types the values decided; throws DataError
    //! when the columns differ in length or a row is unfinished. The builder is empty
    //! afterwards and builds the next batch with the same names.
    Batch finish();

  private:
    ColumnBuilder& next();

    std::vector<std::string> names_;
    std::vector<ColumnBuilder> columns_;
    std::size_t cursor_ = 0;  // the column the next row-wise value goes to
};

}  // namespace vexa::data
