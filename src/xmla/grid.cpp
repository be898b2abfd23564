/*
 * Converts the backend's typed columns into frames of Cell values and gives cells their text.
 * frame_of walks a batch column by column, reading common storage directly and sending the rest
 * through cell_of. It then settles the kind of the column: integers that do not fit int64 or that
 * have gaps turn the whole column into floats. is_missing, is_empty_value and append_cell_text
 * read the resulting cells, where a gap may be an empty cell, a NaN or a MissingTime.
 */
#include "xmla/grid.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/json_writer.hpp"
#include "util/text_forms.hpp"

namespace vexa::xmla {

namespace {

constexpr auto k_int_min = std::numeric_limits<std::int64_t>::min();
constexpr auto k_int_max = std::numeric_limits<std::int64_t>::max();

// Lists, dicts and maps have no cell type of their own, so they are carried as JSON text.
Cell nested_text(const data::Value& value) {
    util::JsonWriter out;
    data::write_json(out, value);
    return out.take();
}

// A column with a missing value in it, as a data frame holds it.
FrameColumn with_missing(FrameColumn column) {
    // Integers have no missing value of their own, so the column becomes real: 1, missing, 3 turns
    // into 1.0, NaN, 3.0. Any cell that is not an int64 becomes NaN here, so floats must not reach
    // this branch.
    if (column.kind == ColumnKind::integer) {
        column.kind = ColumnKind::real;
        for (Cell& cell : column.cells) {
            if (const std::int64_t* number = std::get_if<std::int64_t>(&cell)) {
                cell = static_cast<double>(*number);
            } else {
                cell = std::numeric_limits<double>::quiet_NaN();
            }
        }
    } else if (column.kind == ColumnKind::real) {
        for (Cell& cell : column.cells) {
            if (std::holds_alternative<std::monostate>(cell))
                cell = std::numeric_limits<double>::quiet_NaN();
        }
    } else if (column.kind == ColumnKind::timestamp) {
        for (Cell& cell : column.cells) {
            if (std::holds_alternative<std::monostate>(cell)) cell = MissingTime{};
        }
    } else if (column.kind == ColumnKind::boolean) {
        // The flags and the empty cells stay as they are; only the kind changes, as the column no
        // longer holds booleans alone.
        column.kind = ColumnKind::other;
    }
    return column;
}

// Types without a kind of their own, such as strings and decimals, fall to other.
ColumnKind kind_of(const data::DataType& type) {
    using data::TypeId;
    if (data::is_integer(type.id)) return ColumnKind::integer;
    if (data::is_floating(type.id)) return ColumnKind::real;
    if (type.id == TypeId::boolean) return ColumnKind::boolean;
    if (type.id == TypeId::datetime) return ColumnKind::timestamp;
    return ColumnKind::other;
}

}  // namespace

bool is_missing(const Cell& cell) {
    if (const double* number = std::get_if<double>(&cell)) return std::isnan(*number);
    return std::holds_alternative<std::monostate>(cell) ||
           std::holds_alternative<MissingTime>(cell);
}

// Differs from is_missing in one case: a MissingTime is missing but does not count as an empty
// value.
bool is_empty_value(const Cell& cell) {
    if (const double* number = std::get_if<double>(&cell)) return std::isnan(*number);
    return std::holds_alternative<std::monostate>(cell);
}

void append_cell_text(std::string& out, const Cell& cell) {
    struct Append {
        std::string& out;
        void operator()(std::monostate) const { out += util::k_py_none; }
        void operator()(const std::string& text) const { out += text; }
        void operator()(std::int64_t number) const {
            // The longest int64, the minimum with its sign, takes 20 characters, so the conversion
            // always fits.
            char buffer[24];
            out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
        }
        void operator()(double number) const { util::append_py_repr(out, number); }
        void operator()(bool flag) const { out += util::py_bool(flag); }
        void operator()(const data::Timestamp& time) const {
            char buffer[data::k_max_iso];
            out.append(buffer, data::write_iso(buffer, time, ' '));
        }
        void operator()(MissingTime) const { out += "NaT"; }
    };
    std::visit(Append{out}, cell);
}

std::string cell_text(const Cell& cell) {
    std::string text;
    append_cell_text(text, cell);
    return text;
}

// Maps each storage type to the nearest cell type. The nested types ignore their own argument and
// pass on the whole value, which is what the JSON writer takes.
Cell cell_of(const data::Value& value) {
    struct Convert {
        const data::Value& value;
        Cell operator()(std::monostate) const { return {}; }
        Cell operator()(bool flag) const { return flag; }
        Cell operator()(std::int64_t number) const { return number; }
        Cell operator()(std::uint64_t number) const {
            // 9223372036854775807 is the largest number kept as an integer; one more becomes a
            // double, which may lose low digits.
            if (number <= static_cast<std::uint64_t>(k_int_max)) {
                return static_cast<std::int64_t>(number);
            }
            return static_cast<double>(number);
        }
        Cell operator()(data::Int128 number) const {
            if (number >= k_int_min && number <= k_int_max)
                return static_cast<std::int64_t>(number);
            return static_cast<double>(number);
        }
        Cell operator()(double number) const { return number; }
        // Decimals become text, which keeps every digit where a double could round.
        Cell operator()(const data::Decimal& number) const {
            return data::decimal_text(number.unscaled, number.scale);
        }
        Cell operator()(const std::string& text) const { return text; }
        Cell operator()(const data::Bytes& bytes) const { return bytes.data; }
        Cell operator()(util::Date date) const { return util::isoformat(date); }
        Cell operator()(util::Time time) const { return util::isoformat(time); }
        Cell operator()(const data::Timestamp& time) const { return time; }
        Cell operator()(const data::Interval& span) const { return data::timedelta_text(span); }
        Cell operator()(const data::List&) const { return nested_text(value); }
        Cell operator()(const data::Dict&) const { return nested_text(value); }
        Cell operator()(const data::Map&) const { return nested_text(value); }
    };
    return std::visit(Convert{value}, value.storage());
}

// With duplicate names the first column wins. The pointer lasts only until columns is changed, for
// instance by add.
const FrameColumn* Frame::find(std::string_view name) const {
    for (const FrameColumn& column : columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

// Leaves rows untouched, so the caller keeps it in line with the number of cells.
void Frame::add(std::string name, ColumnKind kind, std::vector<Cell> cells) {
    columns.push_back({std::move(name), kind, std::move(cells)});
}

Frame frame_of(const data::Batch& batch) {
    Frame frame;
    frame.rows = batch.num_rows();
    for (std::size_t index = 0; index < batch.num_columns(); ++index) {
        const data::Column& source = batch.column(index);
        const data::DataType& type = source.type();
        FrameColumn column{batch.schema()[index].name, kind_of(type), {}};
        column.cells.reserve(frame.rows);
        // Both tests are needed: i64 storage alone does not prove that the type is an integer, and
        // other types must go through cell_of to get their proper form.
        const bool plain_integers =
            source.storage() == data::Storage::i64 && data::is_integer(type.id);
        for (std::size_t row = 0; row < frame.rows; ++row) {
            // Validity is tested first, so the value of a null row is never read; its cell stays
            // empty until with_missing.
            if (!source.is_valid(row)) {
                column.cells.emplace_back();
            } else if (plain_integers) {
                column.cells.emplace_back(source.data<std::int64_t>()[row]);
            } else if (source.storage() == data::Storage::f64) {
                column.cells.emplace_back(source.data<double>()[row]);
            } else if (type.id == data::TypeId::string) {
                column.cells.emplace_back(std::string(source.text(row)));
            } else {
                column.cells.push_back(cell_of(source.value(row)));
            }
        }
        // Integers beyond int64 came out as floats: the column is one of floats.
        if (column.kind == ColumnKind::integer) {
            for (Cell& cell : column.cells) {
                if (std::holds_alternative<double>(cell)) {
                    column.kind = ColumnKind::real;
                    break;
                }
            }
            // One float is enough to convert the rest, so that a real column does not mix number
            // types: 5 beside 9223372036854775808 becomes 5.0. Empty cells are left alone here.
            if (column.kind == ColumnKind::real) {
                for (Cell& cell : column.cells) {
                    if (const std::int64_t* number = std::get_if<std::int64_t>(&cell))
                        cell = static_cast<double>(*number);
                }
            }
        }
        // This must follow the widening above. A column of 5, 9223372036854775808 and a null is
        // real by now, so only the null becomes NaN; still marked integer, it would lose the large
        // number to NaN as well.
        if (source.null_count() > 0) column = with_missing(std::move(column));
        frame.columns.push_back(std::move(column));
    }
    return frame;
}

}  // namespace vexa::xmla
