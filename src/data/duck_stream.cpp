/*
 * Cuts the chunks of a DuckDB result into batches of a chosen row count. Both constructors read
 * the column names and types before they store the result; from then on fetch() is the one place
 * that advances it, for next() and next_chunk() alike. A chunk that overfills a batch stays in
 * pending_ with an offset, and the following next() carries on there.
 */
#include "data/duck_stream.hpp"

#include <algorithm>

namespace vexa::data {

// A batch_rows of 0 becomes 1: with 0 the loop in next() would not run and the stream would seem
// to have ended.
DuckStream::DuckStream(duck::StreamingResult result, std::size_t batch_rows)
    : BatchStream(Flavour::arrow), batch_rows_(std::max<std::size_t>(batch_rows, 1)) {
    init(result);
    result_ = std::move(result);
}

DuckStream::DuckStream(duck::Result result, std::size_t batch_rows)
    : BatchStream(Flavour::arrow), batch_rows_(std::max<std::size_t>(batch_rows, 1)) {
    init(result);
    result_ = std::move(result);
}

void DuckStream::init(const duck::ResultBase& result) {
    auto schema = std::make_shared<Schema>();
    for (idx_t i = 0; i < result.column_count(); ++i) {
        duck_types_.push_back(result.column_type(i));
    }
    reader_.emplace(duck_types_);
    const std::vector<DataType> types = reader_->types();
    for (idx_t i = 0; i < result.column_count(); ++i) {
        schema->push_back(Field{result.column_name(i), types[i]});
    }
    schema_ = std::move(schema);
}

duck::DataChunk DuckStream::fetch() {
    duck::DataChunk chunk;
    if (auto* streaming = std::get_if<duck::StreamingResult>(&result_)) {
        chunk = streaming->next_chunk();
    } else if (auto* whole = std::get_if<duck::Result>(&result_)) {
        chunk = whole->next_chunk();
    }
    // Release the result, and with it the connection's query, once it is spent.
    if (!chunk) result_ = std::monostate();
    return chunk;
}

std::optional<Batch> DuckStream::next() {
    std::vector<Column> columns;
    std::size_t rows = 0;
    bool started = false;
    while (rows < batch_rows_) {
        if (!pending_ || pending_offset_ >= pending_.size()) {
            pending_ = fetch();
            pending_offset_ = 0;
            if (!pending_) break;
            // An empty chunk is not the end; only an empty handle is.
            if (pending_.size() == 0) continue;
        }
        if (!started) {
            columns = reader_->make_columns(batch_rows_);
            for (std::size_t i = 0; i < text_bytes_.size(); ++i) {
                columns[i].reserve_text(text_bytes_[i] + text_bytes_[i] / 8);
            }
            started = true;
        }
        // With batch_rows 5000 and chunks of 2048 rows this takes 2048, 2048 and 904; the last
        // chunk's other 1144 rows open the next batch.
        const std::size_t take = std::min(pending_.size() - pending_offset_, batch_rows_ - rows);
        reader_->read(pending_, pending_offset_, take, columns);
        pending_offset_ += take;
        rows += take;
    }
    // Columns are made only once there is a row, so a spent result gives no batch rather than an
    // empty one.
    if (!started) return std::nullopt;
    // Texts of one column tend to keep their length from batch to batch.
    text_bytes_.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) text_bytes_[i] = columns[i].text_bytes();
    return Batch(schema_, std::move(columns));
}

duck::DataChunk DuckStream::next_chunk() {
    if (pending_ && pending_offset_ < pending_.size()) {
        throw DataError("a DuckDB result was read in batches and then in chunks");
    }
    return fetch();
}

}  // namespace vexa::data
