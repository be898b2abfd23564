/*
 * Chooses, for one batch, how the values of each column are shown, and then produces rows as JSON
 * text or as values. The constructor settles one cell kind per column from the column's type, the
 * flavour and the road, and for arrow rows also from what the batch's columns would be together in
 * a data frame. After that the batch and the cell kinds are only read, so the const methods depend
 * on no order of calls between them. The JSON writers go through write_cell and row goes through
 * value; these two switch on the same cell kinds but differ on purpose for some of them, so a new
 * kind has to be considered in both.
 */
#include "data/rows.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "util/json_writer.hpp"

namespace vexa::data {

namespace {

using Cell = RowPlan::Cell;

// The largest magnitude up to which every integer is a double.
constexpr std::int64_t k_exact_float = std::int64_t{1} << 53;

// Looks at the type alone, never at the data. The map test comes before the general nested test so
// that arrow maps read as records get their own kind. A type that no case names ends as Cell::null
// and is written as null.
Cell natural_cell(const DataType& type, Flavour flavour, Road road) {
    const bool arrow = flavour == Flavour::arrow;
    const TypeId id = type.id;
    if (is_integer(id)) return id == TypeId::uint64 ? Cell::uint64 : Cell::int64;
    if (is_floating(id)) return Cell::float64;
    if (id == TypeId::map && arrow && road == Road::records) return Cell::map_records;
    if (is_nested(id)) return Cell::nested;
    switch (id) {
        case TypeId::boolean:
            return Cell::boolean;
        case TypeId::int128:
            return arrow ? Cell::int128_decimal : Cell::int128;
        case TypeId::uint128:
            return arrow ? Cell::uint128_decimal : Cell::uint128;
        case TypeId::decimal:
            return Cell::decimal;
        case TypeId::string:
        case TypeId::uuid:
            return Cell::text;
        case TypeId::bytes:
            return Cell::bytes;
        case TypeId::date:
            return Cell::date;
        case TypeId::time:
            return Cell::time;
        case TypeId::datetime:
            return Cell::datetime;
        case TypeId::interval:
            return Cell::interval;
        default:
            return Cell::null;
    }
}

// What a column of a record batch becomes in a data frame.
enum class FrameKind { boolean, integer, unsigned64, floating, datetime, object };

// The answer depends on the nulls of this batch, not only on the type: an int64 column without
// nulls is an integer, and with a single null it is floating. Booleans with nulls, date-times with
// a zone and everything not named here are objects, which keep their natural cell.
FrameKind frame_kind(const Column& column) {
    const TypeId id = column.type().id;
    const bool nulls = column.null_count() != 0;
    if (id == TypeId::boolean) return nulls ? FrameKind::object : FrameKind::boolean;
    if (is_integer(id)) {
        if (nulls) return FrameKind::floating;
        return id == TypeId::uint64 ? FrameKind::unsigned64 : FrameKind::integer;
    }
    if (is_floating(id)) return FrameKind::floating;
    if (id == TypeId::datetime && !column.type().aware) return FrameKind::datetime;
    return FrameKind::object;
}

// Kinds with no float form come back unchanged, and so do the float kinds themselves, so applying
// this twice to a column does no harm; the constructor may do so.
Cell as_float(Cell cell) {
    if (cell == Cell::int64) return Cell::int64_as_float;
    if (cell == Cell::uint64) return Cell::uint64_as_float;
    if (cell == Cell::float64) return Cell::float64_nan;
    return cell;
}

// The nanoseconds of a stored date-time, exactly.
Int128 nanos_of(std::int64_t stored, TimeUnit unit) {
    // Widened before the multiplication: 10^10 units of 10^9 nanoseconds each make 10^19, more
    // than 64 bits with a sign can hold.
    return Int128{stored} * nanos_per_unit(unit);
}

// Values within the range of int64 go through the writer's integer call; larger ones, such as
// 2^63, are written as their digits.
void write_int128(util::JsonWriter& out, Int128 value) {
    if (value >= std::numeric_limits<std::int64_t>::min() &&
        value <= std::numeric_limits<std::int64_t>::max()) {
        out.integer(static_cast<std::int64_t>(value));
    } else {
        out.raw(int128_text(value));
    }
}

// The text of a map key, as a mapping shows it.
std::string key_text(const Value& key) {
    // A string key is used as it is, without the quotes that JSON text would add; other keys
    // become their JSON text, so the integer 7 gives the key 7 as a string.
    if (const auto* text = key.get_if<std::string>()) return *text;
    util::JsonWriter writer;
    write_json(writer, key);
    return std::string(writer.view());
}

// A repeated key keeps its first position and takes its last value: the items a=1, b=2, a=3 become
// a=3, b=2. Only the outermost map is turned into a dict, and a value that is not a map is
// returned unchanged. The search is linear for each item, so the cost grows with the square of the
// number of distinct keys.
Value map_as_dict(const Value& value) {
    const Map* map = value.get_if<Map>();
    if (map == nullptr) return value;
    Dict dict;
    for (const MapItem& item : map->items) {
        std::string key = key_text(item.key);
        bool replaced = false;
        for (DictItem& existing : dict.items) {
            if (existing.key == key) {
                existing.value = item.value;
                replaced = true;
                break;
            }
        }
        if (!replaced) dict.items.push_back(DictItem{std::move(key), item.value});
    }
    return Value(std::move(dict));
}

}  // namespace

// Keeps a pointer to the batch, not a copy, so the batch must outlive the plan.
RowPlan::RowPlan(const Batch& batch, Flavour flavour, Road road) : batch_(&batch) {
    const std::size_t count = batch.num_columns();
    cells_.reserve(count);
    for (const Column& column : batch.columns()) {
        cells_.push_back(natural_cell(column.type(), flavour, road));
    }
    // Only arrow rows take on the types of a data frame; for every other combination the natural
    // cells are final.
    if (flavour != Flavour::arrow || road != Road::rows || count == 0) return;

    bool all_numeric = true;
    bool all_datetime = true;
    bool any_float = false;
    bool any_signed = false;
    bool any_unsigned64 = false;
    for (std::size_t i = 0; i < count; ++i) {
        const FrameKind kind = frame_kind(batch.column(i));
        if (kind == FrameKind::floating) {
            any_float = true;
            // A floating column changes on its own, whatever stands beside it: an integer column
            // with nulls shows floats even next to a text column.
            cells_[i] = as_float(cells_[i]);
        }
        any_signed = any_signed || kind == FrameKind::integer;
        any_unsigned64 = any_unsigned64 || kind == FrameKind::unsigned64;
        all_numeric = all_numeric && (kind == FrameKind::integer || kind == FrameKind::unsigned64 ||
                                      kind == FrameKind::floating);
        all_datetime = all_datetime && kind == FrameKind::datetime;
    }
    // When all columns are numeric, a row has one common type. An int64 column beside a float
    // column turns to floats, so 3 is shown as a float; int64 beside uint64 does too, since
    // neither type holds the other's whole range. Columns of int64 alone stay integers, and one
    // boolean or text column prevents the change.
    if (all_numeric && (any_float || (any_signed && any_unsigned64))) {
        for (Cell& cell : cells_) cell = as_float(cell);
    }
    // Rows made up only of date-times without a zone show plain nanosecond counts; a single column
    // of another kind keeps them all as date-times.
    if (all_datetime) {
        for (Cell& cell : cells_) cell = Cell::datetime_nanos;
    }
}

// Writes exactly one JSON value on every path, which keeps arrays aligned with the columns and
// gives each object key its value. A missing value is null for every kind, including the float
// kinds for which value gives NaN.
void RowPlan::write_cell(util::JsonWriter& out, std::size_t c, std::size_t row) const {
    const Column& column = batch_->column(c);
    if (!column.is_valid(row)) {
        out.null();
        return;
    }
    switch (cells_[c]) {
        case Cell::null:
        // Bytes are written as null in JSON even when present; value still returns them.
        case Cell::bytes:
            out.null();
            break;
        case Cell::boolean:
            out.boolean(column.data<std::uint8_t>()[row] != 0);
            break;
        case Cell::int64:
            out.integer(column.data<std::int64_t>()[row]);
            break;
        case Cell::int64_as_float: {
            const std::int64_t v = column.data<std::int64_t>()[row];
            // Beyond 2^53 a double may round: 9007199254740993 would become 9007199254740992. Such
            // values are written as integers, so one column can mix both forms.
            if (v >= -k_exact_float && v <= k_exact_float) {
                out.number(static_cast<double>(v));
            } else {
                out.integer(v);
            }
            break;
        }
        case Cell::uint64:
            out.uinteger(column.data<std::uint64_t>()[row]);
            break;
        case Cell::uint64_as_float: {
            const std::uint64_t v = column.data<std::uint64_t>()[row];
            if (v <= static_cast<std::uint64_t>(k_exact_float)) {
                out.number(static_cast<double>(v));
            } else {
                out.uinteger(v);
            }
            break;
        }
        case Cell::int128:
            write_int128(out, column.data<Int128>()[row]);
            break;
        case Cell::uint128:
            out.raw(uint128_text(column.data<Int128>()[row]));
            break;
        // Floats, as decimals of scale 0 are shown, while a float keeps the integer; beyond
        // 2^53 the integer as it is.
        case Cell::int128_decimal: {
            const Int128 v = column.data<Int128>()[row];
            if (v >= -k_exact_float && v <= k_exact_float) {
                out.number(static_cast<double>(v));
            } else {
                write_int128(out, v);
            }
            break;
        }
        case Cell::uint128_decimal: {
            // The column stores the unsigned value in a signed type. Without this cast, values
            // from 2^127 up would look negative and pass the comparison below.
            const auto v = static_cast<unsigned __int128>(column.data<Int128>()[row]);
            if (v <= static_cast<unsigned __int128>(k_exact_float)) {
                out.number(static_cast<double>(v));
            } else {
                out.raw(uint128_text(column.data<Int128>()[row]));
            }
            break;
        }
        // The two kinds are written alike; they differ only in value, and only for missing cells.
        case Cell::float64:
        case Cell::float64_nan:
            out.number(column.data<double>()[row]);
            break;
        case Cell::decimal:
            // The stored integer is scaled down, so 1234 with scale 2 gives 12.34; digits beyond a
            // double's precision are lost.
            out.number(decimal_to_double(column.data<Int128>()[row], column.type().scale));
            break;
        case Cell::text:
            out.string(column.text(row));
            break;
        case Cell::date:
            data::write_json(out, util::Date{column.data<std::int32_t>()[row]});
            break;
        case Cell::time:
            out.time(util::Time{column.data<std::int64_t>()[row]});
            break;
        case Cell::datetime: {
            const DataType& type = column.type();
            data::write_json(out, to_timestamp(column.data<std::int64_t>()[row], type.unit,
                                               type.aware, type.utc_offset));
            break;
        }
        case Cell::datetime_nanos:
            // The unit is multiplied out: 5 stored in milliseconds is written as 5000000.
            write_int128(out, nanos_of(column.data<std::int64_t>()[row], column.type().unit));
            break;
        case Cell::interval:
            out.string(timedelta_text(column.data<Interval>()[row]));
            break;
        case Cell::nested:
            data::write_json(out, column.nested(row));
            break;
        case Cell::map_records:
            data::write_json(out, map_as_dict(column.nested(row)));
            break;
    }
}

// Writes one array per row for the half-open range, and nothing when begin equals end. No outer
// array is opened here; that is left to the caller.
void RowPlan::write_json(util::JsonWriter& out, std::size_t begin, std::size_t end) const {
    const std::size_t count = cells_.size();
    for (std::size_t row = begin; row < end; ++row) {
        out.begin_array();
        for (std::size_t c = 0; c < count; ++c) write_cell(out, c, row);
        out.end_array();
    }
}

void RowPlan::write_json_records(util::JsonWriter& out, std::size_t begin, std::size_t end) const {
    // Each member's name and the column whose value it holds.
    const Schema& schema = batch_->schema();
    // Worked out once for all rows. The names are views into the batch's schema, not copies.
    std::vector<std::pair<std::string_view, std::size_t>> members;
    for (std::size_t c = 0; c < schema.size(); ++c) {
        bool repeated = false;
        for (auto& member : members) {
            // An object holds each name once: for columns a, b, a the members are a, taken from
            // the third column, and then b. The first occurrence sets the position and the last
            // one the value.
            if (member.first == schema[c].name) {
                member.second = c;
                repeated = true;
                break;
            }
        }
        if (!repeated) members.emplace_back(schema[c].name, c);
    }
    for (std::size_t row = begin; row < end; ++row) {
        out.begin_object();
        for (const auto& [name, c] : members) {
            out.key(name);
            write_cell(out, c, row);
        }
        out.end_object();
    }
}

// The counterpart of write_cell for callers that want values instead of text. Kinds not named in
// the switch take the column's own value.
Value RowPlan::value(std::size_t c, std::size_t row) const {
    const Column& column = batch_->column(c);
    const Cell cell = cells_[c];
    if (!column.is_valid(row)) {
        // In a column shown as floats a missing cell is NaN, as in a data frame; in all others it
        // is an empty Value.
        const bool nan = cell == Cell::float64_nan || cell == Cell::int64_as_float ||
                         cell == Cell::uint64_as_float;
        return nan ? Value(std::numeric_limits<double>::quiet_NaN()) : Value();
    }
    switch (cell) {
        case Cell::int64_as_float: {
            const std::int64_t v = column.data<std::int64_t>()[row];
            return v >= -k_exact_float && v <= k_exact_float ? Value(static_cast<double>(v))
                                                             : Value(v);
        }
        case Cell::uint64_as_float: {
            const std::uint64_t v = column.data<std::uint64_t>()[row];
            return v <= static_cast<std::uint64_t>(k_exact_float) ? Value(static_cast<double>(v))
                                                                  : Value(v);
        }
        case Cell::int128_decimal:
            // Stays an exact decimal of scale 0 here, at any size, where write_cell writes a float
            // up to 2^53.
            return Value(Decimal{column.data<Int128>()[row], 0});
        case Cell::uint128_decimal: {
            const Int128 bits = column.data<Int128>()[row];
            // A negative bit pattern means an unsigned value of 2^127 or more, which the signed
            // integer of a Decimal can't hold; it becomes a double and may be rounded.
            if (bits >= 0) return Value(Decimal{bits, 0});
            return Value(static_cast<double>(static_cast<unsigned __int128>(bits)));
        }
        case Cell::datetime_nanos: {
            const Int128 nanos = nanos_of(column.data<std::int64_t>()[row], column.type().unit);
            // Counts that fit are returned as int64, and only those outside its range as a 128-bit
            // value, so the type held can differ from row to row.
            if (nanos >= std::numeric_limits<std::int64_t>::min() &&
                nanos <= std::numeric_limits<std::int64_t>::max()) {
                return Value(static_cast<std::int64_t>(nanos));
            }
            return Value(nanos);
        }
        case Cell::map_records:
            return map_as_dict(column.nested(row));
        default:
            return column.value(row);
    }
}

// Gives one value per column in column order, with repeated names kept, unlike the JSON records.
std::vector<Value> RowPlan::row(std::size_t row) const {
    std::vector<Value> values;
    values.reserve(cells_.size());
    for (std::size_t c = 0; c < cells_.size(); ++c) values.push_back(value(c, row));
    return values;
}

}  // namespace vexa::data
