/*
 * Reduces rows to 64-bit hashes so that two sides can be matched cheaply, and compares or prints
 * single cells once rows are paired. SideRows fixes one kind per column when it is built. hashes()
 * then folds each batch column by column through fold_column, which reads typed buffers directly
 * and boxes cells only for the storages it has no loop for. The value-level helpers normalise
 * numbers first, so the same quantity gives the same hash across integer, float and decimal
 * columns. cells_equal and cell_text work on the boxed values that cell() returns and depend on
 * the kind only for missing cells.
 */
#include "catalogue/compare_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "catalogue/user_var.hpp"
#include "data/column.hpp"
#include "util/json_writer.hpp"

namespace vexa::catalogue::compare {

namespace {

using data::Int128;
using data::Storage;
using data::TypeId;

// ---- hashing ----

constexpr std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Kind tags of cell hashes.
enum Tag : std::uint64_t {
    k_null = 1,  // followed by the column's kind
    k_integer = 16,
    k_wide_integer,
    k_float,
    k_decimal,
    k_boolean,
    k_text,
    k_bytes,
    k_date,
    k_time,
    k_datetime,
    k_interval,
    k_other,
};

// The payload is mixed before the tag is XORed in, so small tags and small payloads cannot cancel
// each other out.
constexpr std::uint64_t cell_hash(std::uint64_t tag, std::uint64_t payload) {
    return mix(tag * 0x100000001b3ULL ^ mix(payload));
}
// The kind is the payload, so nulls of an integer and a float column agree, while a null in a text
// column hashes differently.
std::uint64_t null_hash(CellKind kind) {
    return cell_hash(k_null, static_cast<std::uint64_t>(kind));
}
// The low half is mixed before it meets the high half; a plain XOR would give every value with two
// equal halves the same payload.
std::uint64_t wide_hash(std::uint64_t tag, Int128 value) {
    const auto bits = static_cast<unsigned __int128>(value);
    return cell_hash(
        tag, mix(static_cast<std::uint64_t>(bits)) ^ static_cast<std::uint64_t>(bits >> 64));
}
// std::hash promises equal results only within one run of the program, so these hashes must not be
// stored or compared across processes.
std::uint64_t text_hash(std::uint64_t tag, std::string_view text) {
    return cell_hash(tag, std::hash<std::string_view>{}(text));
}

constexpr Int128 k_int64_min = std::numeric_limits<std::int64_t>::min();
constexpr Int128 k_int64_max = std::numeric_limits<std::int64_t>::max();

// Integers hash alike whatever their width, so 1 in an int column and in a wider one agree.
std::uint64_t integer_hash(Int128 value) {
    if (value >= k_int64_min && value <= k_int64_max)
        return cell_hash(k_integer, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    return wide_hash(k_wide_integer, value);
}
// A float that holds an integer hashes as that integer (1.0 as 1); NaN is a missing number.
std::uint64_t float_hash(double value) {
    // Gives NaN the hash of a null in a number column, so a missing number matches whichever way a
    // source delivers it.
    if (std::isnan(value)) return null_hash(CellKind::number);
    // The bound lies just below 2^63 (about 9.223e18), which keeps the cast defined. It also stops
    // infinity, which passes the trunc test. Negative zero becomes integer 0 here.
    if (value == std::trunc(value) && std::fabs(value) < 9.2e18)
        return integer_hash(static_cast<std::int64_t>(value));
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return cell_hash(k_float, bits);
}
// A decimal without fraction hashes as its integer; others by their reduced digits.
std::uint64_t decimal_hash(Int128 unscaled, int scale) {
    // Trailing zeros go only while there is scale left: 150 at scale 2 becomes 15 at scale 1, 200
    // at scale 2 becomes the integer 2, and 10 at scale 0 stays 10.
    while (scale > 0 && unscaled % 10 == 0) {
        unscaled /= 10;
        --scale;
    }
    if (scale == 0) return integer_hash(unscaled);
    // The scale has to take part, or 1.5 (15, scale 1) and 0.15 (15, scale 2) would hash alike.
    return mix(wide_hash(k_decimal, unscaled) ^ static_cast<std::uint64_t>(scale));
}

// Boxed counterpart of the typed loops in fold_column. Both must use the same tag and payload for
// a value, since one side may arrive in a typed buffer and the other boxed.
std::uint64_t value_hash(const data::Value& value, CellKind kind) {
    return std::visit(
        [&](const auto& v) -> std::uint64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return null_hash(kind);
            } else if constexpr (std::is_same_v<T, bool>) {
                return cell_hash(k_boolean, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t> || std::is_same_v<T, Int128>) {
                return integer_hash(static_cast<Int128>(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return float_hash(v);
            } else if constexpr (std::is_same_v<T, data::Decimal>) {
                return decimal_hash(v.unscaled, v.scale);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return text_hash(k_text, v);
            } else if constexpr (std::is_same_v<T, data::Bytes>) {
                return text_hash(k_bytes, v.data);
            } else if constexpr (std::is_same_v<T, util::Date>) {
                return cell_hash(k_date, static_cast<std::uint64_t>(v.days));
            } else if constexpr (std::is_same_v<T, util::Time>) {
                return cell_hash(k_time, static_cast<std::uint64_t>(v.micros));
            } else if constexpr (std::is_same_v<T, data::Timestamp>) {
                // An absent UTC offset is replaced by 1 << 30, so a timestamp without an offset
                // hashes apart from one whose offset is 0.
                return mix(cell_hash(k_datetime, static_cast<std::uint64_t>(v.value.micros)) ^
                           (static_cast<std::uint64_t>(v.nanos) << 32) ^
                           static_cast<std::uint64_t>(v.value.utc_offset.value_or(1 << 30)));
            } else if constexpr (std::is_same_v<T, data::Interval>) {
                // Days pass through uint32_t so that a negative count stays in the low 32 bits;
                // sign extension would flip the bits that hold the months.
                return mix(cell_hash(k_interval, static_cast<std::uint64_t>(v.micros)) ^
                           (static_cast<std::uint64_t>(v.months) << 32) ^
                           static_cast<std::uint32_t>(v.days));
            } else {
                util::JsonWriter out;
                data::write_json(out, value);
                return text_hash(k_other, out.view());
            }
        },
        value.storage());
}

// Folds one column's cell hashes into the row hashes, in place.
void fold_column(const data::Column& column, CellKind kind, std::uint64_t* rows) {
    // `rows` must point at the hash of the batch's first row and have room for column.size()
    // entries.
    const std::size_t n = column.size();
    const auto fold = [&](std::size_t row, std::uint64_t cell) {
        // The running hash enters twice, once shifted, which makes the fold depend on order: cells
        // (a, b) and (b, a) give different rows. Both sides must therefore select their columns in
        // the same order.
        rows[row] = mix(rows[row] ^ (cell + 0x9e3779b97f4a7c15ULL + (rows[row] << 6)));
    };
    const std::uint64_t missing = null_hash(kind);
    const TypeId id = column.type().id;
    switch (column.storage()) {
        // A batch whose column is entirely null still folds the column's kind, so its rows match
        // nulls from a batch that has a real type.
        case Storage::none:
            for (std::size_t r = 0; r < n; ++r) fold(r, missing);
            return;
        case Storage::u8: {
            const std::uint8_t* v = column.data<std::uint8_t>();
            for (std::size_t r = 0; r < n; ++r)
                fold(r, column.is_valid(r) ? cell_hash(k_boolean, v[r] != 0) : missing);
            return;
        }
        case Storage::f64: {
            const double* v = column.data<double>();
            for (std::size_t r = 0; r < n; ++r)
                fold(r, column.is_valid(r) ? float_hash(v[r]) : missing);
            return;
        }
        case Storage::u64: {
            const std::uint64_t* v = column.data<std::uint64_t>();
            for (std::size_t r = 0; r < n; ++r)
                fold(r, column.is_valid(r) ? integer_hash(v[r]) : missing);
            return;
        }
        case Storage::i32: {
            const std::int32_t* v = column.data<std::int32_t>();
            for (std::size_t r = 0; r < n; ++r)
                fold(r, column.is_valid(r) ? cell_hash(k_date, static_cast<std::uint64_t>(v[r]))
                                           : missing);
            return;
        }
        case Storage::i64:
            if (data::is_integer(id)) {
                const std::int64_t* v = column.data<std::int64_t>();
                for (std::size_t r = 0; r < n; ++r)
                    fold(r, column.is_valid(r) ? integer_hash(v[r]) : missing);
                return;
            }
            break;  // times and date-times: by their boxed value, whatever their unit
        case Storage::i128:
            if (id == TypeId::decimal) {
                const Int128* v = column.data<Int128>();
                // The column's own scale is used, so 1.5 stored at scale 1 and 1.50 stored at
                // scale 2 reach the same hash.
                for (std::size_t r = 0; r < n; ++r)
                    fold(r, column.is_valid(r) ? decimal_hash(v[r], column.type().scale) : missing);
                return;
            }
            break;
        case Storage::text: {
            // Separate tags keep a byte string from matching a text made of the same bytes.
            const std::uint64_t tag = id == TypeId::bytes ? k_bytes : k_text;
            for (std::size_t r = 0; r < n; ++r)
                fold(r, column.is_valid(r) ? text_hash(tag, column.text(r)) : missing);
            return;
        }
        case Storage::interval:
        case Storage::value:
            break;
    }
    // Slow path for storages without a loop above: each cell is boxed, and `kind` is passed on so
    // that a null hashes as `missing` does.
    for (std::size_t r = 0; r < n; ++r) fold(r, value_hash(column.value(r), kind));
}

// ---- comparing ----

bool is_number(const data::Value& v) {
    return v.get_if<std::int64_t>() || v.get_if<std::uint64_t>() || v.get_if<Int128>() ||
           v.get_if<double>() || v.get_if<data::Decimal>() || v.get_if<bool>();
}

// An exact number: an integer, or a decimal reduced to its digits.
struct Exact {
    Int128 unscaled = 0;
    int scale = 0;
};
std::optional<Exact> exact_of(const data::Value& v) {
    if (const auto* i = v.get_if<std::int64_t>()) return Exact{*i, 0};
    if (const auto* u = v.get_if<std::uint64_t>()) return Exact{static_cast<Int128>(*u), 0};
    if (const auto* w = v.get_if<Int128>()) return Exact{*w, 0};
    if (const auto* b = v.get_if<bool>()) return Exact{*b ? 1 : 0, 0};
    if (const auto* d = v.get_if<data::Decimal>()) {
        Exact out{d->unscaled, d->scale};
        while (out.scale > 0 && out.unscaled % 10 == 0) {
            out.unscaled /= 10;
            --out.scale;
        }
        return out;
    }
    return std::nullopt;
}
// The value must be a number, because the result of exact_of is dereferenced unchecked;
// cells_equal tests is_number on both sides first.
double double_of(const data::Value& v) {
    if (const auto* d = v.get_if<double>()) return *d;
    const Exact e = *exact_of(v);
    return data::decimal_to_double(e.unscaled, e.scale);
}

bool numbers_equal(const data::Value& x, const data::Value& y) {
    const std::optional<Exact> ex = exact_of(x);
    const std::optional<Exact> ey = exact_of(y);
    // Two exact numbers never pass through double, so 9007199254740993 and 9007199254740992 stay
    // different although they round to the same double.
    if (ex && ey) return ex->unscaled == ey->unscaled && ex->scale == ey->scale;
    const double dx = double_of(x);
    const double dy = double_of(y);
    if (std::isnan(dx) || std::isnan(dy)) return false;
    // A float against an integer: exactly, as the integer's own value.
    const std::optional<Exact>& whole = ex ? ex : ey;
    if (whole && whole->scale == 0) {
        const double other = ex ? dy : dx;
        // The limit is just under 2^127 (about 1.701e38), so the cast to Int128 below is defined;
        // infinity is turned away here too.
        if (other != std::trunc(other) || std::fabs(other) >= 1.7e38) return false;
        return static_cast<Int128>(other) == whole->unscaled;
    }
    // Reached by two floats, or by a float against a decimal that still has a fraction, such as
    // 0.5 held as (5, 1).
    return dx == dy;
}

}  // namespace

CellKind cell_kind(const data::DataType& type) {
    const TypeId id = type.id;
    if (data::is_integer(id) || data::is_floating(id) || id == TypeId::int128 ||
        id == TypeId::uint128 || id == TypeId::decimal)
        return CellKind::number;
    if (id == TypeId::datetime || id == TypeId::date) return CellKind::datetime;
    if (id == TypeId::string || id == TypeId::uuid) return CellKind::text;
    return CellKind::other;
}

bool cells_equal(const data::Value& x, const data::Value& y, CellKind kind) {
    const auto missing = [](const data::Value& v) {
        const double* d = v.get_if<double>();
        return v.is_null() || (d && std::isnan(*d));
    };
    // This must come before the missing test, which would otherwise answer false for two null
    // texts. Hashing is looser than this function: two missing numbers hash alike, yet are unequal
    // here.
    if (x.is_null() && y.is_null()) return kind == CellKind::text || kind == CellKind::other;
    if (missing(x) || missing(y)) return false;
    if (is_number(x) && is_number(y)) return numbers_equal(x, y);
    return x == y;
}

std::string cell_text(const data::Value& value, CellKind kind) {
    if (value.is_null()) {
        switch (kind) {
            case CellKind::number:
                return "nan";
            case CellKind::datetime:
                return "NaT";
            case CellKind::text:
            case CellKind::other:
                return "None";
        }
    }
    return catalogue::user_var::value_text(value);
}

// The body reads batches_, as the parameter has been moved from. Batches of 3, 0 and 2 rows give
// starts 0, 3, 3 and a total of 5; the column count is that of the widest batch.
SideRows::SideRows(std::vector<data::Batch> batches) : batches_(std::move(batches)) {
    for (const data::Batch& batch : batches_) {
        starts_.push_back(rows_);
        rows_ += batch.num_rows();
        columns_ = std::max(columns_, batch.num_columns());
    }
    kinds_.assign(columns_, CellKind::other);
    for (std::size_t c = 0; c < columns_; ++c) {
        // The first batch with a real type decides and later ones are ignored; a column that is
        // null throughout keeps `other`.
        for (const data::Batch& batch : batches_) {
            if (c >= batch.num_columns() || batch.column(c).type().id == TypeId::null) continue;
            kinds_[c] = cell_kind(batch.column(c).type());
            break;
        }
    }
}

data::Value SideRows::cell(std::size_t row, std::size_t column) const {
    // Finds the last batch starting at or before `row`. With starts 0, 3, 3, row 3 lands in the
    // third batch, skipping the empty one, at local row 0. `row` must be below size(), which is
    // not checked.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), row);
    const std::size_t b = static_cast<std::size_t>(after - starts_.begin()) - 1;
    const data::Batch& batch = batches_[b];
    if (column >= batch.num_columns()) return data::Value();
    return batch.column(column).value(row - starts_[b]);
}

std::vector<std::uint64_t> SideRows::hashes() const {
    // Each row starts from the same seed and folds only its own cells, so the way a source splits
    // its rows into batches does not affect the result.
    std::vector<std::uint64_t> out(rows_, 0x51ed270b27a3c9e1ULL);
    for (std::size_t b = 0; b < batches_.size(); ++b) {
        const data::Batch& batch = batches_[b];
        for (std::size_t c = 0; c < batch.num_columns(); ++c)
            fold_column(batch.column(c), kinds_[c], out.data() + starts_[b]);
    }
    return out;
}

}  // namespace vexa::catalogue::compare
