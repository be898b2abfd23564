#include "data/csv_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/rows.hpp"
#include "data/value.hpp"
#include "util/json_writer.hpp"
#include "util/output_file.hpp"
#include "util/text_forms.hpp"

namespace vexa::data {

namespace {

using Cell = RowPlan::Cell;

// Bytes gathered before they go to the file.
constexpr std::size_t k_flush_bytes = std::size_t{1} << 20;

// The largest magnitude up to which every integer is a double (as the rows road keeps it).
constexpr std::int64_t k_exact_float = std::int64_t{1} << 53;

class CsvWriter {
  public:
    explicit CsvWriter(const std::filesystem::path& path) : file_(path) {
        out_.reserve(k_flush_bytes + 64 * 1024);
    }

    void header(const Schema& schema) {
        for (std::size_t c = 0; c < schema.size(); ++c) {
            if (c != 0) out_ += ',';
            text(schema[c].name);
        }
        end_record(schema.size(), schema.size() == 1 && schema[0].name.empty());
    }

    void rows(const RowPlan& plan) {
        const Batch& batch = plan.batch();
        const std::size_t columns = batch.num_columns();
        for (std::size_t row = 0; row < batch.num_rows(); ++row) {
            const std::size_t start = out_.size();
            for (std::size_t c = 0; c < columns; ++c) {
                if (c != 0) out_ += ',';
                cell(plan, c, row);
            }
            end_record(columns, out_.size() == start);
        }
    }

    void close() {
        file_.write(out_);
        file_.close();
    }

    // After a failure of the stream: what was made before it stays in the file.
    void keep_written() noexcept {
        try {
            close();
        } catch (...) {
            // The stream's failure is the one to report.
        }
    }

  private:
    // A record of one empty field is written as "", so that it is not an empty line.
    void end_record(std::size_t fields, bool empty) {
        if (fields == 1 && empty) out_ += "\"\"";
        out_ += "\r\n";
        if (out_.size() >= k_flush_bytes) {
            file_.write(out_);
            out_.clear();
        }
    }

    void text(std::string_view value) {
        bool quote = false;
        for (const char c : value) {
            if (c == ',' || c == '"' || c == '\r' || c == '\n') {
                quote = true;
                break;
            }
        }
        if (!quote) {
            out_ += value;
            return;
        }
        out_ += '"';
        for (const char c : value) {
            if (c == '"') out_ += '"';
            out_ += c;
        }
        out_ += '"';
    }

    template <class I>
    void integer(I value) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    }

    void floating(double value) { util::append_py_repr(out_, value); }

    void cell(const RowPlan& plan, std::size_t c, std::size_t row) {
        const Column& column = plan.batch().column(c);
        const Cell kind = plan.cell(c);
        if (!column.is_valid(row)) {
            // The rows road reads the missing values of a float column as NaN.
            if (kind == Cell::float64_nan || kind == Cell::int64_as_float ||
                kind == Cell::uint64_as_float) {
                out_ += "nan";
            }
            return;
        }
        char buf[k_max_iso];
        switch (kind) {
            case Cell::null:
            case Cell::bytes:
                break;
            case Cell::boolean:
                out_ += util::py_bool(column.data<std::uint8_t>()[row] != 0);
                break;
            case Cell::int64:
                integer(column.data<std::int64_t>()[row]);
                break;
            case Cell::int64_as_float: {
                const std::int64_t v = column.data<std::int64_t>()[row];
                if (v >= -k_exact_float && v <= k_exact_float) {
                    floating(static_cast<double>(v));
                } else {
                    integer(v);
                }
                break;
            }
            case Cell::uint64:
                integer(column.data<std::uint64_t>()[row]);
                break;
            case Cell::uint64_as_float: {
                const std::uint64_t v = column.data<std::uint64_t>()[row];
                if (v <= static_cast<std::uint64_t>(k_exact_float)) {
                    floating(static_cast<double>(v));
                } else {
                    integer(v);
                }
                break;
            }
            case Cell::int128:
            case Cell::int128_decimal:
                out_ += int128_text(column.data<Int128>()[row]);
                break;
            case Cell::uint128:
            case Cell::uint128_decimal:
                out_ += uint128_text(column.data<Int128>()[row]);
                break;
            case Cell::float64:
            case Cell::float64_nan:
                floating(column.data<double>()[row]);
                break;
            case Cell::decimal:
                out_ += decimal_text(column.data<Int128>()[row], column.type().scale);
                break;
            case Cell::text:
                text(column.text(row));
                break;
            case Cell::date:
                out_.append(buf, write_iso(buf, util::Date{column.data<std::int32_t>()[row]}));
                break;
            case Cell::time:
                out_.append(
                    buf, util::write_isoformat(buf, util::Time{column.data<std::int64_t>()[row]}));
                break;
            case Cell::datetime:
            case Cell::datetime_nanos: {
                const DataType& type = column.type();
                const Timestamp value = to_timestamp(column.data<std::int64_t>()[row], type.unit,
                                                     type.aware, type.utc_offset);
                out_.append(buf, write_iso(buf, value, ' '));
                break;
            }
            case Cell::interval:
                text(timedelta_text(column.data<Interval>()[row]));
                break;
            case Cell::nested:
            case Cell::map_records: {
                json_.reset();
                write_json(json_, plan.value(c, row));
                text(json_.view());
                break;
            }
        }
    }

    util::OutputFile file_;
    std::string out_;
    util::JsonWriter json_;  // the JSON text of a nested value
};

}  // namespace

void write_csv_file(BatchStream& stream, const std::filesystem::path& path) {
    CsvWriter writer(path);
    try {
        writer.header(stream.schema());
        while (std::optional<Batch> batch = stream.next()) {
            writer.rows(RowPlan(*batch, stream.flavour(), Road::rows));
        }
    } catch (...) {
        writer.keep_written();
        throw;
    }
    writer.close();
}

}  // namespace vexa::data
