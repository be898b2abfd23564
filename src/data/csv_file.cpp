/*
 * Formats a batch stream as comma-separated text by plugging two functions into a TextWriter: one
 * for the header record, one for the rows of a batch. The row function walks a range of rows and
 * appends each cell by the kind its RowPlan gives the column, so the choice of conversion is made
 * by the plan and not by looking at the value. All pieces append to one string given by the
 * caller; whether a record came out empty is found by comparing that string's length before and
 * after its cells.
 */
#include "data/csv_file.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/rows.hpp"
#include "data/text_writer.hpp"
#include "data/value.hpp"
#include "util/json_writer.hpp"
#include "util/text_forms.hpp"

namespace vexa::data {

namespace {

using Cell = RowPlan::Cell;

// A field's text, in double quotes when it holds a separator, a quote or a line end.
void append_text(std::string& out, std::string_view value) {
    // The scan comes first so that a plain value is appended in one piece; the slower loop below
    // runs for values that need quotes.
    bool quote = false;
    for (const char c : value) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out += value;
        return;
    }
    out += '"';
    for (const char c : value) {
        // A quote is written twice inside the field: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The longest 64-bit text, -9223372036854775808, has 20 characters and fits the 24 of the buffer.
// to_chars writes no terminating zero, so the end pointer it returns marks how much to append.
template <class I>
void append_integer(std::string& out, I value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// A record ends with CR LF; a record of one empty field is written as "", so that it is not an
// empty line.
void end_record(std::string& out, std::size_t fields, bool empty) {
    // With two or more fields the separators already keep the line from being empty, so two empty
    // fields stay as a lone comma.
    if (fields == 1 && empty) out += "\"\"";
    out += "\r\n";
}

// Appends one field without its separator. A null appends nothing, and the check stands first
// because the slot of a null row holds no value to format.
void append_cell(std::string& out, const RowPlan& plan, std::size_t c, std::size_t row) {
    const Column& column = plan.batch().column(c);
    if (!column.is_valid(row)) return;
    char buf[k_max_iso];
    switch (plan.cell(c)) {
        case Cell::null:
        case Cell::bytes:
            break;
        case Cell::boolean:
            out += util::py_bool(column.data<std::uint8_t>()[row] != 0);
            break;
        // The records road hands no column out as floats; the float kinds read as their own.
        case Cell::int64:
        case Cell::int64_as_float:
            append_integer(out, column.data<std::int64_t>()[row]);
            break;
        case Cell::uint64:
        case Cell::uint64_as_float:
            append_integer(out, column.data<std::uint64_t>()[row]);
            break;
        case Cell::int128:
        case Cell::int128_decimal:
            out += int128_text(column.data<Int128>()[row]);
            break;
        case Cell::uint128:
        case Cell::uint128_decimal:
            out += uint128_text(column.data<Int128>()[row]);
            break;
        case Cell::float64:
        case Cell::float64_nan:
            util::append_py_repr(out, column.data<double>()[row]);
            break;
        case Cell::decimal:
            out += decimal_text(column.data<Int128>()[row], column.type().scale);
            break;
        case Cell::text:
            // Text can hold separators, so it goes through append_text; numbers, booleans and
            // dates are appended as they are because their forms hold none.
            append_text(out, column.text(row));
            break;
        case Cell::date:
            out.append(buf, write_iso(buf, util::Date{column.data<std::int32_t>()[row]}));
            break;
        case Cell::time:
            out.append(buf,
                       util::write_isoformat(buf, util::Time{column.data<std::int64_t>()[row]}));
            break;
        case Cell::datetime:
        case Cell::datetime_nanos: {
            const DataType& type = column.type();
            const Timestamp value = to_timestamp(column.data<std::int64_t>()[row], type.unit,
                                                 type.aware, type.utc_offset);
            out.append(buf, write_iso(buf, value, ' '));
            break;
        }
        case Cell::interval:
            // A span of a day or more reads like "1 day, 2:03:04", whose comma would split the
            // field without quotes.
            append_text(out, timedelta_text(column.data<Interval>()[row]));
            break;
        case Cell::nested:
        case Cell::map_records: {
            // The column's own value: a map stays the list of its pairs, none of them lost.
            util::JsonWriter json;
            write_json(json, column.nested(row));
            append_text(out, json.view());
            break;
        }
    }
}

// The records of rows [begin, end) of the plan's batch.
void append_records(const RowPlan& plan, std::size_t begin, std::size_t end, std::string& out) {
    const std::size_t columns = plan.batch().num_columns();
    for (std::size_t row = begin; row < end; ++row) {
        // Remembered so that a row whose cells appended nothing is seen as empty; with one column
        // that row becomes a quoted empty field.
        const std::size_t start = out.size();
        for (std::size_t c = 0; c < columns; ++c) {
            if (c != 0) out += ',';
            append_cell(out, plan, c, row);
        }
        end_record(out, columns, out.size() == start);
    }
}

// The record of the column names.
std::string header_record(const Schema& schema) {
    std::string header;
    for (std::size_t c = 0; c < schema.size(); ++c) {
        if (c != 0) header += ',';
        append_text(header, schema[c].name);
    }
    // The same rule as for rows: a single column without a name must not give an empty line.
    end_record(header, schema.size(), schema.size() == 1 && schema[0].name.empty());
    return header;
}

}  // namespace

// append_records is handed over as a plain function and gets its row range as arguments; it keeps
// no state between calls, so ranges can be formatted independently into separate strings.
std::unique_ptr<ResultWriter> make_csv_writer(BatchStream& stream, WriterHooks hooks) {
    return std::make_unique<TextWriter>(stream,
                                        TextFormat{.content_type = "text/csv; charset=utf-8",
                                                   .road = Road::records,
                                                   .rows = append_records,
                                                   .separator = "",
                                                   .head = header_record,
                                                   .footer = ""},
                                        std::move(hooks));
}

void write_csv_file(BatchStream& stream, const std::filesystem::path& path) {
    (void)make_csv_writer(stream)->write_file(path);
}

}  // namespace vexa::data
