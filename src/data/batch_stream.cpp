/*
 * Wraps a callback that yields batches as a single-pass stream, in one version whose schema is
 * given and one that learns it from the next batch. Both read through pull(). The frame version
 * may have to take a batch to answer a schema question, so it parks that batch in held_, and
 * next() hands it out before asking the producer again.
 */
#include "data/batch_stream.hpp"

#include <utility>

namespace vexa::data {

namespace {

// Calls the producer until it is spent; a spent producer is dropped, so that the engine's
// reader it holds is released as soon as the last batch is out.
std::optional<Batch> pull(BatchProducer& producer) {
    if (!producer) return std::nullopt;
    std::optional<Batch> batch = producer();
    if (!batch) producer = nullptr;
    return batch;
}

}  // namespace

RecordBatchStream::RecordBatchStream(SchemaPtr schema, BatchProducer producer)
    : BatchStream(Flavour::arrow), schema_(std::move(schema)), producer_(std::move(producer)) {}

std::optional<Batch> RecordBatchStream::next() { return pull(producer_); }

FrameStream::FrameStream(BatchProducer producer, Schema described)
    : BatchStream(Flavour::frames),
      producer_(std::move(producer)),
      described_(std::move(described)) {}

bool FrameStream::has_frame() {
    if (!held_) {
        held_ = pull(producer_);
        // Replaced only when the producer is asked here, so a reference from schema() outlives the
        // next() that hands the held frame out.
        schema_ = held_ ? held_->schema_ptr() : nullptr;
    }
    return held_.has_value();
}

std::optional<Schema> FrameStream::columns_without_batches() {
    if (has_frame()) return std::nullopt;
    return described_;
}

const Schema& FrameStream::schema() { return has_frame() ? *schema_ : described_; }

std::optional<Batch> FrameStream::next() {
    // The exchange empties held_; a plain move would leave it engaged, and has_frame() would
    // report a moved-from frame.
    if (held_) return std::exchange(held_, std::nullopt);
    return pull(producer_);
}

std::unique_ptr<BatchStream> stream_of(Flavour flavour, SchemaPtr schema,
                                       std::vector<Batch> batches) {
    // std::function needs a copyable callable; the shared pointers make its copies share one queue
    // and one position.
    auto queue = std::make_shared<std::vector<Batch>>(std::move(batches));
    auto index = std::make_shared<std::size_t>(0);
    BatchProducer producer = [queue, index]() -> std::optional<Batch> {
        if (*index >= queue->size()) return std::nullopt;
        return std::move((*queue)[(*index)++]);
    };
    if (flavour == Flavour::arrow) {
        return std::make_unique<RecordBatchStream>(std::move(schema), std::move(producer));
    }
    return std::make_unique<FrameStream>(std::move(producer));
}

std::vector<Batch> read_all(BatchStream& stream) {
    std::vector<Batch> batches;
    while (std::optional<Batch> batch = stream.next()) batches.push_back(std::move(*batch));
    return batches;
}

}  // namespace vexa::data
