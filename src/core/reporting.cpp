/*
 * Turns the result stream of one query run into column lists, rows and the opening and closing
 * text of a JSON answer. Reporter::set_df wraps the stream in a StreamingSource, and the
 * Reporter's reading methods go through that source, treating a null one as a run without a
 * result. Rows can be read once, because batches are pulled from the single stream both share. The
 * column list therefore has to be taken from the stream before it is handed on.
 */
#include "core/reporting.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "core/common.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::core {

using models::QueryField;
using models::Report;

std::vector<QueryField> query_fields(data::Flavour flavour, const data::Schema& schema) {
    std::vector<QueryField> fields;
    fields.reserve(schema.size());
    for (const data::Field& field : schema) {
        fields.push_back(QueryField{field.name, std::string(data::type_name(flavour, field.type))});
    }
    return fields;
}

// A null stream gives a null source, not a source around null, so the Reporter's tests of streamer
// are enough to guard the calls behind them.
std::unique_ptr<StreamingSource> StreamingSource::get_streamer(
    std::unique_ptr<data::BatchStream> stream) {
    if (!stream) return nullptr;
    return std::make_unique<StreamingSource>(std::move(stream));
}

StreamingSource::StreamingSource(std::unique_ptr<data::BatchStream> stream)
    : stream_(std::move(stream)) {}

std::string log_repr(const StreamingSource& source) {
    const char* kind =
        source.flavour() == data::Flavour::arrow ? "ArrowStreamingSource" : "PolarsStreamingSource";
    return fmt::format("<models.reporting.{} object at {}>", kind,
                       static_cast<const void*>(&source));
}

std::vector<QueryField> StreamingSource::get_schema() {
    return query_fields(stream_->flavour(), stream_->schema());
}

std::vector<std::string> StreamingSource::get_column_names() {
    std::vector<std::string> names;
    for (const data::Field& field : stream_->schema()) names.push_back(field.name);
    return names;
}

bool StreamingSource::Lines::next(std::vector<data::Value>& row) {
    // A loop rather than a single test, because a batch may hold no rows: batches of 2, 0 and 1
    // rows give three rows, and the fourth call returns false.
    while (!batch_ || row_ >= batch_->num_rows()) {
        // The plan is built from the batch held in batch_, so it goes before that batch is
        // replaced.
        plan_.reset();
        batch_ = source_->next_batch();
        row_ = 0;
        if (!batch_) return false;
        plan_.emplace(*batch_, source_->flavour(), data::Road::rows);
    }
    row = plan_->row(row_++);
    return true;
}

std::unique_ptr<data::BatchStream> StreamingSource::get_duckdb_source() {
    if (stream_->columns_without_batches()) return nullptr;
    // From here on stream_ is null, and every other method of this source dereferences it. The
    // early return above leaves it in place, so columns_without_rows() can still be asked after a
    // null answer.
    return std::move(stream_);
}

data::Schema StreamingSource::columns_without_rows() {
    return stream_->columns_without_batches().value_or(data::Schema{});
}

std::optional<std::vector<data::Batch>> StreamingSource::get_pandas() {
    if (stream_->columns_without_batches()) return std::nullopt;
    return data::read_all(*stream_);
}

Reporter::Reporter(std::shared_ptr<data::ResultSource> connection,
                   std::optional<std::int64_t> query_id)
    : connection(std::move(connection)), query_id(query_id) {}

void Reporter::set_df(std::unique_ptr<data::BatchStream> stream) {
    streamer = StreamingSource::get_streamer(std::move(stream));
}

std::unique_ptr<data::BatchStream> Reporter::get_duckdb_source() {
    return streamer ? streamer->get_duckdb_source() : nullptr;
}

data::Schema Reporter::columns_without_rows() {
    return streamer ? streamer->columns_without_rows() : data::Schema{};
}

std::optional<std::vector<data::Batch>> Reporter::get_pandas() {
    if (!streamer) return std::nullopt;
    return streamer->get_pandas();
}

std::string Reporter::get_json_head() const {
    std::string head = "{";
    head += core::encode_json_field(
        "elapsed", elapsed ? nlohmann::ordered_json(*elapsed) : nlohmann::ordered_json(0));
    head += ",";
    // encode_json_field of an empty `data` array, less its closing bracket.
    head += core::encode_json_field("data", nlohmann::ordered_json::array());
    // Dropping the last character turns "data":[] into "data":[ so that rows can follow; the
    // footer's first character closes the array.
    head.pop_back();
    return head;
}

// Takes rows and meta as they stand at the call, so both must be final before the footer is built.
std::string Reporter::get_json_footer() const {
    std::string footer = "],";
    footer += core::encode_json_field("error", error);
    footer += ",";
    footer += core::encode_json_field("traceback", traceback);
    footer += ",";
    footer += core::encode_json_field("rows", rows);
    footer += ",";
    footer += core::encode_json_field("meta", util::to_json(meta));
    footer += "}";
    return footer;
}

const std::vector<QueryField>& Reporter::get_meta() {
    if (!streamer) throw std::logic_error("the run has no result to read the columns of");
    meta = streamer->get_schema();
    return meta;
}

Report Reporter::report() const {
    Report out;
    out.error = error;
    out.traceback = traceback;
    return out;
}

std::optional<std::vector<std::vector<data::Value>>> Reporter::plain_data() {
    if (!streamer) return std::nullopt;
    // Must come before update_query_meta(), which records what meta holds.
    meta = streamer->get_schema();
    update_query_meta();
    std::vector<std::vector<data::Value>> rows_out;
    StreamingSource::Lines lines = streamer->get_lines();
    std::vector<data::Value> row;
    while (lines.next(row)) rows_out.push_back(std::move(row));
    // Reached only when every row was read; an exception from the stream skips it and leaves the
    // connection open.
    close_connection();
    return rows_out;
}

std::vector<data::Value> Reporter::flatten_data() {
    std::vector<data::Value> values;
    auto rows_in = plain_data();
    if (!rows_in) return values;
    // Rows [1,"a"] and [2,"b"] become 1, "a", 2, "b"; row boundaries are lost.
    for (auto& row : *rows_in) {
        for (auto& value : row) values.push_back(std::move(value));
    }
    return values;
}

void Reporter::close_connection() {
    // The pointer is kept, so a further call reaches close() again.
    if (connection) connection->close();
}

}  // namespace vexa::core
