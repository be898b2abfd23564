/*
 * Streams one worksheet as typed record batches, reading the sheet twice. learn_layout first walks
 * the header and a sample of the rows, or all of them, to settle names, column positions and
 * types. SheetRows then opens the sheet again and fills batches by that layout, either straight
 * from the cells or, in lenient mode, by parsing each cell's text with the CSV rules. BatchesAhead
 * runs SheetRows on its own thread, and read_sheet_table hands out its queue as a stream. Both
 * passes go through FrameRows and skip_to_data, so they agree on where the data begins.
 */
#include "sqlengines/excel_load.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "data/batch.hpp"
#include "data/column.hpp"
#include "sqlengines/csv_reader.hpp"
#include "util/text_forms.hpp"

namespace vexa::sqlengines {

namespace {

using workbook::Cell;
using workbook::CellKind;
using workbook::DateSystem;

// Upper bound of rows in one batch, and the capacity reserved in each of its columns.
constexpr std::size_t k_batch_rows = 2048;

enum class ColType { int64, float64, string, boolean, date, datetime, time, duration };

// Any name not listed gives text, "time" included, so ColType::time comes only from the cell kinds
// seen by KindsSeen.
ColType dtype_type(std::string_view dtype) {
    if (dtype == "int") return ColType::int64;
    if (dtype == "float") return ColType::float64;
    if (dtype == "boolean") return ColType::boolean;
    if (dtype == "datetime") return ColType::datetime;
    if (dtype == "date") return ColType::date;
    if (dtype == "duration") return ColType::duration;
    return ColType::string;
}

ColType csv_col_type(CsvType type) {
    switch (type) {
        case CsvType::int64:
            return ColType::int64;
        case CsvType::float64:
            return ColType::float64;
        case CsvType::boolean:
            return ColType::boolean;
        case CsvType::datetime:
            return ColType::datetime;
        case CsvType::date:
            return ColType::date;
        case CsvType::duration:
            return ColType::duration;
        case CsvType::string:
            break;
    }
    return ColType::string;
}

// Needed only for lenient columns. Their types come from csv_col_type or default to text, so
// ColType::time does not reach the default branch from there.
CsvType col_csv_type(ColType type) {
    switch (type) {
        case ColType::int64:
            return CsvType::int64;
        case ColType::float64:
            return CsvType::float64;
        case ColType::boolean:
            return CsvType::boolean;
        case ColType::datetime:
            return CsvType::datetime;
        case ColType::date:
            return CsvType::date;
        case ColType::duration:
            return CsvType::duration;
        default:
            return CsvType::string;
    }
}

// put_typed and put_value append to columns built from these types, so their append calls must
// keep to the matching storage: int32 days for dates, int64 microseconds for date-times and times,
// uint8 for booleans.
data::DataType data_type(ColType type) {
    switch (type) {
        case ColType::int64:
            return data::make_type(data::TypeId::int64);
        case ColType::float64:
            return data::make_type(data::TypeId::float64);
        case ColType::boolean:
            return data::make_type(data::TypeId::boolean);
        case ColType::date:
            return data::make_type(data::TypeId::date);
        case ColType::datetime:
            return data::make_datetime();
        case ColType::time:
            return data::make_type(data::TypeId::time);
        case ColType::duration:
            return data::make_type(data::TypeId::interval);
        case ColType::string:
            break;
    }
    return data::make_type(data::TypeId::string);
}

std::string_view type_label(ColType type) {
    switch (type) {
        case ColType::int64:
            return "int";
        case ColType::float64:
            return "float";
        case ColType::boolean:
            return "boolean";
        case ColType::date:
            return "date";
        case ColType::datetime:
            return "datetime";
        case ColType::time:
            return "time";
        case ColType::duration:
            return "duration";
        case ColType::string:
            break;
    }
    return "string";
}

// Bijective base 26, which has no zero digit, hence the n - 1 in both steps. Column 0 gives "A"
// and 25 gives "Z"; for 27, n = 28 yields 'B', then n = 1 yields 'A' in front, so "AB".
std::string column_letters(std::int64_t column) {
    std::string out;
    for (std::int64_t n = column + 1; n > 0; n = (n - 1) / 26)
        out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

// The bound lies just below 2^53, so a value that passes is an exact integer and its cast to int64
// cannot overflow. NaN and infinities fail the test.
bool is_whole(double value) { return std::floor(value) == value && std::fabs(value) < 9.0e15; }

// What the sampled cells of one column were.
struct KindsSeen {
    bool number = false, fraction = false, text = false, boolean = false;
    bool date = false, datetime = false, time = false, span = false;

    // Empty and error cells leave no mark, so they never change a column's type. put_typed later
    // makes both null in a typed column.
    void add(const Cell& cell) {
        switch (cell.kind) {
            case CellKind::number:
                number = true;
                if (!is_whole(cell.number)) fraction = true;
                break;
            case CellKind::text:
                text = true;
                break;
            case CellKind::boolean:
                boolean = true;
                break;
            case CellKind::date:
                date = true;
                break;
            case CellKind::datetime:
                datetime = true;
                break;
            case CellKind::time:
                time = true;
                // A time of day is a fraction of a day in [0, 1). 25 hours is about 1.04, so a
                // single such cell turns a column of times into durations.
                if (cell.number < 0 || cell.number >= 1) span = true;
                break;
            case CellKind::empty:
            case CellKind::error:
                break;
        }
    }

    // Numbers, booleans and date-like cells count as three families, and a mix of two gives text:
    // 1 with TRUE is text. Within the date-like family kinds merge instead, so dates with times
    // become date-times. A column with no typed cell at all is text.
    ColType type() const {
        const bool datelike = date || datetime || time;
        if (text || (number + boolean + datelike) > 1) return ColType::string;
        if (number) return fraction ? ColType::float64 : ColType::int64;
        if (boolean) return ColType::boolean;
        if (datelike) {
            if (time && !date && !datetime) return span ? ColType::duration : ColType::time;
            if (date && !datetime && !time) return ColType::date;
            return ColType::datetime;
        }
        return ColType::string;
    }
};

// One entry per frame column in names, indexes and types, at matching positions. The indexes are
// absolute sheet columns, already shifted by origin.
struct Layout {
    std::vector<std::string> names;
    std::vector<std::int64_t> indexes;  // the sheet's columns, 0 for A
    std::vector<ColType> types;
    std::int64_t origin = 0;  // the sheet's first used column, where the frame starts
    std::int64_t width = 0;   // without a schema: cells from this column on do not fit
};

// Stands in for cells past a row's end, so cell_at can return a reference in every case.
const Cell k_empty_cell;

// Rows can be shorter than the frame, so a position beyond the stored cells reads as empty. The
// reference into the row is good only until that row is read over.
const Cell& cell_at(const workbook::Row& row, std::int64_t index) {
    const auto at = static_cast<std::size_t>(index);
    return at < row.cells.size() ? row.cells[at] : k_empty_cell;
}

// The column of the first cell of `row` that holds something; the row's length for none.
std::int64_t first_used(const workbook::Row& row) {
    std::size_t j = 0;
    while (j < row.cells.size() && row.cells[j].empty()) ++j;
    return static_cast<std::int64_t>(j);
}

// The rows of a sheet's frame: the sheet's rows from the first one that holds a cell on; the
// empty rows above it are no part of the frame.
class FrameRows {
  public:
    explicit FrameRows(workbook::SheetReader& reader) : reader_(reader) {}

    // Once a row with cells has been seen, later empty rows pass through, because they are rows of
    // the frame. SheetReadOptions::skip_rows therefore counts from that first row: if cells begin
    // in sheet row 3, skipping one row puts the header in row 4.
    bool next(workbook::Row& row) {
        if (started_) return reader_.next(row);
        while (reader_.next(row)) {
            if (!row.cells.empty()) {
                started_ = true;
                return true;
            }
        }
        return false;
    }

  private:
    workbook::SheetReader& reader_;
    bool started_ = false;
};

// Reads the rows above the header, telling `skipped` of each, and the header itself; the
// header row when there is one.
template <class Skipped>
std::optional<workbook::Row> skip_to_data(FrameRows& rows, const SheetReadOptions& options,
                                          Skipped&& skipped) {
    workbook::Row row;
    for (std::int64_t i = 0; i < options.skip_rows; ++i) {
        if (!rows.next(row)) return std::nullopt;
        skipped(row);
    }
    // An empty result means either that no header was asked for or that the rows ran out. In both
    // cases the reader now stands at the first data row, if there is one.
    if (!options.has_header || !rows.next(row)) return std::nullopt;
    return row;
}

Layout learn_layout(workbook::Workbook& book, const std::string& sheet,
                    const SheetReadOptions& options) {
    const DateSystem system = book.date_system();
    workbook::SheetReader reader = book.read_sheet(sheet);
    FrameRows rows(reader);
    // The frame starts at the first used column of the rows read here.
    std::int64_t origin = workbook::k_max_columns;
    std::int64_t width = 0;
    // Widens the frame to take in a row. A row without cells must not count, since its first_used
    // is 0 and would pull the origin to column A.
    const auto see = [&](const workbook::Row& row) {
        if (row.cells.empty()) return;
        origin = std::min(origin, first_used(row));
        width = std::max(width, static_cast<std::int64_t>(row.cells.size()));
    };
    // The rows above the header are part of the frame's area, not of its columns.
    const std::optional<workbook::Row> header =
        skip_to_data(rows, options, [&](const workbook::Row& row) {
            if (!row.cells.empty()) origin = std::min(origin, first_used(row));
        });
    if (header) see(*header);
    // A missing, zero or negative infer_rows means all rows. Lenient mode ignores the setting and
    // reads everything, so its types and width rest on the whole sheet.
    const bool all_rows = options.lenient || !options.infer_rows || *options.infer_rows <= 0;
    const std::int64_t limit = all_rows ? -1 : *options.infer_rows;

    std::vector<KindsSeen> kinds;
    std::vector<CsvTypeInference> texts;
    workbook::Row row;
    std::int64_t n = 0;
    // n counts the data rows read, so n equals limit afterwards only when the sample was filled.
    // With limit -1 that never happens.
    for (; limit < 0 || n < limit; ++n) {
        if (!rows.next(row)) break;
        see(row);
        const auto cells = static_cast<std::int64_t>(row.cells.size());
        // Lenient types are inferred from the text each cell shows, not from its kind, to match
        // put_row, which parses that same text.
        if (options.lenient) {
            while (static_cast<std::int64_t>(texts.size()) < cells) texts.emplace_back(false);
            for (std::int64_t j = 0; j < cells; ++j) {
                const Cell& cell = row.cells[static_cast<std::size_t>(j)];
                if (!cell.empty())
                    texts[static_cast<std::size_t>(j)].add(workbook::cell_text(cell, system),
                                                           false);
            }
        } else {
            if (static_cast<std::int64_t>(kinds.size()) < cells)
                kinds.resize(static_cast<std::size_t>(cells));
            for (std::int64_t j = 0; j < cells; ++j)
                kinds[static_cast<std::size_t>(j)].add(row.cells[static_cast<std::size_t>(j)]);
        }
    }
    // The sample ended before the sheet may have, so the remaining rows are read for the origin
    // alone. With the origin taken from every row, SheetRows has no cell to reject as lying left
    // of it.
    if (options.origin_from_all_rows && n == limit) {
        const std::int64_t sampled = width;
        while (rows.next(row)) see(row);
        width = sampled;  // the columns are still those of the sample
    }
    if (origin == workbook::k_max_columns) origin = 0;  // a sheet without cells
    // The index is an absolute sheet column. One beyond all sampled cells, such as a header wider
    // than its data, becomes text.
    auto learned = [&](std::int64_t index) {
        const auto at = static_cast<std::size_t>(index);
        if (options.lenient)
            return at < texts.size() ? csv_col_type(texts[at].type()) : ColType::string;
        return at < kinds.size() ? kinds[at].type() : ColType::string;
    };

    Layout layout;
    layout.origin = origin;
    if (options.columns) {
        // Chosen columns count from the origin, not from A: with data starting at C (origin 2),
        // index 1 means column D (3). Lenient mode disregards the given dtype and uses the learned
        // type.
        for (const SheetColumnChoice& choice : *options.columns) {
            layout.names.push_back(choice.name);
            layout.indexes.push_back(origin + choice.index);
            layout.types.push_back(options.lenient ? learned(origin + choice.index)
                                                   : dtype_type(choice.dtype));
        }
        // A negative width switches off the right-hand check in SheetRows::next, as cells outside
        // the chosen columns are simply not read. The check on the left still applies.
        layout.width = -1;
        return layout;
    }
    // Origin 2 and width 5 give three columns, C to E. The minimum of one keeps a sheet without
    // cells, or one whose cells all lie above the header, from producing a frame with no columns.
    std::vector<std::string> fields(
        static_cast<std::size_t>(std::max<std::int64_t>(width - origin, 1)));
    if (header) {
        for (std::size_t j = 0; j < fields.size(); ++j) {
            const Cell& cell = cell_at(*header, origin + static_cast<std::int64_t>(j));
            if (!cell.empty()) fields[j] = workbook::cell_text(cell, system);
        }
    }
    layout.names = csv_header_names(fields);
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(fields.size()); ++j) {
        layout.indexes.push_back(origin + j);
        layout.types.push_back(learned(origin + j));
    }
    layout.width = width;
    return layout;
}

// Row and column come in counted from 0 and are shown the way a spreadsheet does: row 4, column 2
// is reported as C5.
[[noreturn]] void does_not_fit(const std::string& sheet, std::int64_t row, std::int64_t column,
                               const Cell& cell, DateSystem system, std::string_view name,
                               ColType type) {
    throw SheetCellError("The cell " + column_letters(column) + std::to_string(row + 1) +
                         " of the sheet " + util::py_repr(sheet) + " (" +
                         util::py_repr(workbook::cell_text(cell, system)) +
                         ") does not fit the column " + util::py_repr(name) + " of type " +
                         std::string(type_label(type)));
}

// Puts one cell into a column of the typed way; false when it does not fit.
bool put_typed(data::Column& column, ColType type, const Cell& cell, DateSystem system) {
    if (cell.kind == CellKind::empty) {
        column.append_null();
        return true;
    }
    // An error cell is null in a typed column, but a text column keeps its text, as the string
    // case below shows.
    if (cell.kind == CellKind::error && type != ColType::string) {
        column.append_null();
        return true;
    }
    // Dates and times are stored as serial numbers, so the date-like column types also accept
    // plain numbers. The reverse does not hold: int64 and float64 take only cells of kind number.
    const bool numeric = cell.kind == CellKind::number || cell.kind == CellKind::date ||
                         cell.kind == CellKind::datetime || cell.kind == CellKind::time;
    switch (type) {
        case ColType::string:
            if (cell.kind == CellKind::text || cell.kind == CellKind::error) {
                column.append_text(cell.text);  // as cell_text() has it, without a copy
            } else {
                column.append_text(workbook::cell_text(cell, system));
            }
            return true;
        case ColType::int64:
            // A column learned as whole numbers from a sample refuses a later 2.5 rather than
            // rounding it, and put_row turns that refusal into an error.
            if (cell.kind != CellKind::number || !is_whole(cell.number)) return false;
            column.append<std::int64_t>(static_cast<std::int64_t>(cell.number));
            return true;
        case ColType::float64:
            if (cell.kind != CellKind::number) return false;
            column.append<double>(cell.number);
            return true;
        case ColType::boolean:
            if (cell.kind != CellKind::boolean) return false;
            column.append<std::uint8_t>(cell.number != 0 ? 1 : 0);
            return true;
        case ColType::date: {
            if (!numeric) return false;
            // Only the date part is kept; a time of day in the cell is dropped.
            column.append<std::int32_t>(
                workbook::serial_to_datetime(cell.number, system).date().days);
            return true;
        }
        case ColType::datetime:
            if (!numeric) return false;
            column.append<std::int64_t>(workbook::serial_to_datetime(cell.number, system).micros);
            return true;
        case ColType::time:
            // Values outside one day have no time of day. They are refused here, while a duration
            // column takes them.
            if (!numeric || cell.number < 0 || cell.number >= 1) return false;
            column.append<std::int64_t>(workbook::serial_to_time(cell.number).micros);
            return true;
        case ColType::duration: {
            if (!numeric) return false;
            data::Interval span;
            // Serials count days, so they are scaled by the microseconds in a day: 1.5 becomes
            // 129,600,000,000, which is 36 hours. Rounding absorbs the binary error of fractions.
            span.micros = std::llround(cell.number * 86400e6);
            column.append<data::Interval>(span);
            return true;
        }
    }
    return false;
}

// Puts a value read from a cell's text into a column of the lenient way.
void put_value(data::Column& column, ColType type, const data::Value& value) {
    if (value.is_null()) {
        column.append_null();
        return;
    }
    switch (type) {
        case ColType::string:
            if (const auto* text = value.get_if<std::string>()) return column.append_text(*text);
            break;
        case ColType::int64:
            if (const auto* v = value.get_if<std::int64_t>())
                return column.append<std::int64_t>(*v);
            break;
        case ColType::float64:
            if (const auto* v = value.get_if<double>()) return column.append<double>(*v);
            // A whole number in a float column may arrive as an integer value; without this
            // widening it would end up as null.
            if (const auto* v = value.get_if<std::int64_t>())
                return column.append<double>(static_cast<double>(*v));
            break;
        case ColType::boolean:
            if (const auto* v = value.get_if<bool>())
                return column.append<std::uint8_t>(*v ? 1 : 0);
            break;
        case ColType::date:
            if (const auto* v = value.get_if<util::Date>())
                return column.append<std::int32_t>(v->days);
            break;
        case ColType::datetime:
            if (const auto* v = value.get_if<data::Timestamp>())
                return column.append<std::int64_t>(v->value.micros);
            break;
        case ColType::duration:
            if (const auto* v = value.get_if<data::Interval>())
                return column.append<data::Interval>(*v);
            break;
        case ColType::time:
            break;
    }
    // A value of another type than the column's becomes null, where put_typed would report a
    // misfit. Something must be appended on every path, or the columns of the batch would differ
    // in length.
    column.append_null();
}

// The second pass over the sheet. It holds back empty rows until a filled one follows, so empty
// rows inside the data come out as null rows while those at the end vanish. Filled, empty, empty,
// filled, empty gives four rows, the middle two all null.
class SheetRows {
  public:
    SheetRows(std::shared_ptr<workbook::Workbook> book, std::string sheet, SheetReadOptions options,
              Layout layout, data::SchemaPtr schema)
        : book_(std::move(book)),
          sheet_(std::move(sheet)),
          options_(std::move(options)),
          layout_(std::move(layout)),
          schema_(std::move(schema)),
          system_(book_->date_system()),
          reader_(book_->read_sheet(sheet_, true)),
          rows_(reader_) {
        (void)skip_to_data(rows_, options_, [](const workbook::Row&) {});
    }

    // Each turn of the loop does one thing, in this order: emit an owed null row, emit the waiting
    // row, or read a new one. Both debts live in members, so a batch may fill up in the middle of
    // a gap and the next call carries on there.
    std::optional<data::Batch> next() {
        if (done_ && pending_nulls_ == 0 && !has_waiting_) return std::nullopt;
        std::vector<data::Column> columns;
        for (const ColType type : layout_.types) {
            columns.emplace_back(data_type(type));
            columns.back().reserve(k_batch_rows);
        }
        std::size_t rows = 0;
        while (rows < k_batch_rows) {
            if (pending_nulls_ > 0) {
                for (data::Column& column : columns) column.append_null();
                --pending_nulls_;
                ++rows;
                continue;
            }
            // The waiting row still sits in row_, so it must be written before anything is read
            // again, and after the null rows that precede it in the sheet.
            if (has_waiting_) {
                put_row(columns);
                has_waiting_ = false;
                ++rows;
                continue;
            }
            if (done_ || !rows_.next(row_)) {
                done_ = true;
                break;
            }
            // The learned positions assume that nothing lies left of the origin. A sample can miss
            // such a cell, and going on would silently drop its value.
            if (!row_.cells.empty() && first_used(row_) < layout_.origin) {
                throw SheetOriginError("The cell " + column_letters(first_used(row_)) +
                                       std::to_string(row_.index + 1) + " of the sheet " +
                                       util::py_repr(sheet_) +
                                       " lies left of the columns found in the first rows");
            }
            // width is one past the last learned column, so a row of exactly that many cells still
            // fits.
            if (layout_.width >= 0 &&
                static_cast<std::int64_t>(row_.cells.size()) > layout_.width) {
                const std::int64_t column = static_cast<std::int64_t>(row_.cells.size()) - 1;
                throw SheetCellError("The cell " + column_letters(column) +
                                     std::to_string(row_.index + 1) + " of the sheet " +
                                     util::py_repr(sheet_) +
                                     " lies right of the columns found in the first rows");
            }
            if (is_empty(row_)) {
                ++held_empty_;
                continue;
            }
            pending_nulls_ = held_empty_;
            held_empty_ = 0;
            has_waiting_ = true;
        }
        // The loop stops short of a full batch only at the end of the sheet, so no rows here means
        // the stream is over. Empty rows still held are dropped at this point.
        if (rows == 0) return std::nullopt;
        return data::Batch(schema_, std::move(columns));
    }

  private:
    // Looks only at the frame's columns. A row with values solely in columns that were not chosen
    // counts as empty and follows the rules for gaps.
    bool is_empty(const workbook::Row& row) const {
        for (const std::int64_t index : layout_.indexes)
            if (!cell_at(row, index).empty()) return false;
        return true;
    }

    void put_row(std::vector<data::Column>& columns) {
        for (std::size_t j = 0; j < columns.size(); ++j) {
            const Cell& cell = cell_at(row_, layout_.indexes[j]);
            const ColType type = layout_.types[j];
            if (!options_.lenient) {
                // The exception discards the batch being built, so up to 2047 good rows before the
                // bad cell are lost with it. Batches finished earlier are still delivered by
                // BatchesAhead.
                if (!put_typed(columns[j], type, cell, system_))
                    does_not_fit(sheet_, row_.index, layout_.indexes[j], cell, system_,
                                 layout_.names[j], type);
                continue;
            }
            if (cell.empty()) {
                columns[j].append_null();
                continue;
            }
            const data::Value value =
                csv_value(workbook::cell_text(cell, system_), col_csv_type(type), false, true,
                          layout_.names[j], static_cast<std::int64_t>(j));
            put_value(columns[j], type, value);
        }
    }

    // Members are initialised in this order, and it matters: system_ and reader_ are taken from
    // book_, and reader_ also needs sheet_.
    std::shared_ptr<workbook::Workbook> book_;
    std::string sheet_;
    SheetReadOptions options_;
    Layout layout_;
    data::SchemaPtr schema_;
    DateSystem system_;
    // rows_ keeps a reference to this member, so a SheetRows must stay where it was built.
    // read_sheet_table holds it through a unique_ptr.
    workbook::SheetReader reader_;
    FrameRows rows_;  // over reader_
    workbook::Row row_;
    std::size_t held_empty_ = 0;
    std::size_t pending_nulls_ = 0;
    bool has_waiting_ = false;
    bool done_ = false;
};

// The batches of a sheet made on a thread of their own, up to two ahead of their reader, so
// that reading the sheet and putting its rows into DuckDB overlap. Batches made before a failure
// come first, then the failure.
class BatchesAhead {
  public:
    explicit BatchesAhead(std::unique_ptr<SheetRows> rows)
        : rows_(std::move(rows)), thread_([this] { run(); }) {}
    // Lets a reader stop early. The thread looks at stop_ only between batches, so the join may
    // wait for the one in progress; batches still queued are thrown away.
    ~BatchesAhead() {
        {
            const std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BatchesAhead(const BatchesAhead&) = delete;
    BatchesAhead& operator=(const BatchesAhead&) = delete;

    std::optional<data::Batch> next() {
        std::unique_lock lock(mutex_);
        // done_ can be set while batches are still queued, so the queue is checked first and the
        // end or the failure comes out only once it is empty.
        changed_.wait(lock, [&] { return !ready_.empty() || done_; });
        if (ready_.empty()) {
            // failure_ stays set, so every further call throws the same exception again.
            if (failure_) std::rethrow_exception(failure_);
            return std::nullopt;
        }
        data::Batch batch = std::move(ready_.front());
        ready_.pop_front();
        // The lock is released first so that the woken thread can take it at once. The notice
        // matters because the thread may be waiting for room in the queue.
        lock.unlock();
        changed_.notify_all();
        return batch;
    }

  private:
    void run() {
        while (true) {
            {
                std::unique_lock lock(mutex_);
                // Production starts only with fewer than two batches queued, which bounds memory
                // when the consumer is slow.
                changed_.wait(lock, [&] { return stop_ || ready_.size() < 2; });
                if (stop_) return;
            }
            std::optional<data::Batch> batch;
            std::exception_ptr failure;
            try {
                // Runs without the lock, so the consumer can take finished batches meanwhile.
                // Exceptions are caught because one leaving a thread function would end the
                // program.
                batch = rows_->next();
            } catch (...) {
                failure = std::current_exception();
            }
            const bool last = failure || !batch;
            {
                const std::scoped_lock lock(mutex_);
                // The failure and done_ are set under one lock, so a consumer that sees the end
                // also sees its cause.
                if (last) {
                    failure_ = failure;
                    done_ = true;
                } else {
                    ready_.push_back(std::move(*batch));
                }
            }
            // Both sides wait on the same condition variable with different conditions, so each
            // change wakes all waiters and each tests its own.
            changed_.notify_all();
            if (last) return;
        }
    }

    std::unique_ptr<SheetRows> rows_;  // used by the thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::deque<data::Batch> ready_;
    std::exception_ptr failure_;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: starts when everything else is there
};

}  // namespace

std::unique_ptr<data::BatchStream> read_sheet_table(std::shared_ptr<workbook::Workbook> workbook,
                                                    const std::string& sheet,
                                                    const SheetReadOptions& options) {
    // Must come before the workbook is moved into SheetRows below. This pass and the SheetRows
    // constructor run on the caller's thread, so their errors are thrown from here and not from
    // the stream.
    Layout layout = learn_layout(*workbook, sheet, options);
    auto schema = std::make_shared<data::Schema>();
    for (std::size_t j = 0; j < layout.names.size(); ++j)
        schema->push_back(data::Field{layout.names[j], data_type(layout.types[j])});
    // Shared ownership lets the lambda be copied although BatchesAhead cannot be. The thread
    // starts here, before the first batch is asked for, and is joined when the last copy of the
    // lambda goes.
    auto rows = std::make_shared<BatchesAhead>(std::make_unique<SheetRows>(
        std::move(workbook), sheet, options, std::move(layout), schema));
    return std::make_unique<data::RecordBatchStream>(schema, [rows] { return rows->next(); });
}

}  // namespace vexa::sqlengines
