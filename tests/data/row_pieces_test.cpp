// Rows turned into text piece by piece, with and without helper threads: every row once and in
// order, failures of the stream and of the formatting after the texts before them; with helpers,
// the stream read a batch ahead, never by two threads at once.

#include "data/row_pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/batch_builder.hpp"

namespace vexa::data {
namespace {

// Batches of the integers from 0 on in the column "n", of the given sizes; throws
// std::out_of_range instead of the batch at `fail_at`, when it is set.
BatchProducer counting(std::vector<std::size_t> sizes, int fail_at = -1) {
    return [sizes = std::move(sizes), fail_at, index = 0,
            next = std::int64_t{0}]() mutable -> std::optional<Batch> {
        if (index == fail_at) throw std::out_of_range("the connection broke");
        if (index == static_cast<int>(sizes.size())) return std::nullopt;
        BatchBuilder builder({"n"});
        for (std::size_t i = 0; i < sizes[static_cast<std::size_t>(index)]; ++i) {
            builder.int64(next++).end_row();
        }
        ++index;
        return builder.finish();
    };
}

// Writes each row's number and a space.
void numbers(const RowPlan& plan, std::size_t begin, std::size_t end, std::string& text) {
    const std::int64_t* values = plan.batch().column(0).data<std::int64_t>();
    for (std::size_t row = begin; row < end; ++row) text += std::to_string(values[row]) + " ";
}

std::string expected_numbers(std::int64_t count) {
    std::string out;
    for (std::int64_t i = 0; i < count; ++i) out += std::to_string(i) + " ";
    return out;
}

class RowPiecesTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(RowPiecesTest, EveryRowComesOnceAndInOrder) {
    FrameStream stream(counting({5000, 0, 3, 100000, 1}));
    std::vector<std::size_t> seen;
    RowPieces pieces(stream, Road::rows, numbers, GetParam(),
                     [&](const Batch& batch) { seen.push_back(batch.num_rows()); });
    std::string all;
    std::string_view text;
    std::size_t count = 0;
    while (pieces.next(text)) {
        EXPECT_FALSE(text.empty());
        all += text;
        ++count;
    }
    EXPECT_EQ(all, expected_numbers(105004));
    EXPECT_EQ(seen, (std::vector<std::size_t>{5000, 0, 3, 100000, 1}));
    EXPECT_EQ(count, 3U + 1U + 49U + 1U);  // pieces of at most 2048 rows, none for no rows
    EXPECT_FALSE(pieces.next(text));
}

TEST_P(RowPiecesTest, AStreamFailureComesAfterTheRowsBeforeIt) {
    FrameStream stream(counting({3000, 3000}, 2));
    RowPieces pieces(stream, Road::rows, numbers, GetParam());
    std::string all;
    std::string_view text;
    try {
        while (pieces.next(text)) all += text;
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range&) {
    }
    EXPECT_EQ(all, expected_numbers(6000));
    EXPECT_FALSE(pieces.next(text));
}

TEST_P(RowPiecesTest, AFormattingFailureEndsThePieces) {
    FrameStream stream(counting({10000}));
    RowPieces pieces(
        stream, Road::rows,
        [](const RowPlan& plan, std::size_t begin, std::size_t end, std::string& text) {
            if (begin >= 4096) throw std::invalid_argument("cannot format");
            numbers(plan, begin, end, text);
        },
        GetParam());
    std::string all;
    std::string_view text;
    EXPECT_TRUE(pieces.next(text));
    all += text;
    EXPECT_TRUE(pieces.next(text));
    all += text;
    EXPECT_THROW(pieces.next(text), std::invalid_argument);
    EXPECT_EQ(all, expected_numbers(4096));
    EXPECT_FALSE(pieces.next(text));
}

INSTANTIATE_TEST_SUITE_P(Helpers, RowPiecesTest, ::testing::Values(0U, 3U));

// Counts the batches read from `producer` and fails the test when two threads read at once;
// each read takes `pause`.
struct WatchedReads {
    std::atomic<int> reads = 0;
    std::atomic<bool> reading = false;

    BatchProducer watch(BatchProducer producer, std::chrono::milliseconds pause = {}) {
        return [this, producer = std::move(producer), pause]() mutable {
            EXPECT_FALSE(reading.exchange(true)) << "two threads read the stream at once";
            std::this_thread::sleep_for(pause);
            std::optional<Batch> batch = producer();
            ++reads;
            reading = false;
            return batch;
        };
    }

    // Waits up to five seconds for `count` reads.
    bool wait_for(int count) const {
        for (int i = 0; i < 5000 && reads < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reads >= count;
    }
};

TEST(RowPiecesReader, ReadsTheNextBatchWhileTheRowsBeforeItAreHandedOut) {
    WatchedReads watched;
    FrameStream stream(watched.watch(counting({5000, 5000, 5000})));
    RowPieces pieces(stream, Road::rows, numbers, 3);
    pieces.read_ahead();
    EXPECT_TRUE(watched.wait_for(1)) << "the first batch is read before any piece is asked for";
    std::string all;
    std::string_view text;
    ASSERT_TRUE(pieces.next(text));
    all += text;
    EXPECT_TRUE(watched.wait_for(2)) << "the second batch is read while the first is handed out";
    while (pieces.next(text)) all += text;
    EXPECT_EQ(all, expected_numbers(15000));
    EXPECT_EQ(watched.reads, 4);  // the last read finds the end
}

TEST(RowPiecesReader, LeavingEarlyStopsTheReadingAfterTheBatchInHand) {
    WatchedReads watched;
    FrameStream stream(watched.watch(counting(std::vector<std::size_t>(6, 100000)),
                                     std::chrono::milliseconds(20)));
    {
        RowPieces pieces(stream, Road::rows, numbers, 3);
        std::string_view text;
        ASSERT_TRUE(pieces.next(text));
        EXPECT_EQ(text.substr(0, 4), "0 1 ");
        // Gone while the reader may be inside the stream: it finishes that batch and stops.
    }
    // The first two batches make the pieces in flight; the reader is at most two ahead.
    const int reads = watched.reads;
    EXPECT_LE(reads, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(watched.reads, reads) << "nothing reads the stream once the pieces are gone";
}

// The threads of this process now.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(RowPiecesPool, SixtyFourWritersAtOnceAddNoThreadBeyondThePool) {
    constexpr std::size_t k_writers = 64;
    std::vector<std::unique_ptr<FrameStream>> streams;
    std::vector<std::unique_ptr<RowPieces>> writers;
    const std::size_t before = thread_count();
    for (std::size_t i = 0; i < k_writers; ++i) {
        streams.push_back(std::make_unique<FrameStream>(counting({5000, 5000, 5000})));
        writers.push_back(std::make_unique<RowPieces>(*streams.back(), Road::rows, numbers, 4));
    }
    // Round after round, a piece of each: every writer is within its result at once.
    std::vector<std::string> texts(k_writers);
    std::size_t most = 0;
    for (bool any = true; any;) {
        any = false;
        for (std::size_t i = 0; i < k_writers; ++i) {
            std::string_view text;
            if (writers[i]->next(text)) {
                texts[i] += text;
                any = true;
            }
        }
        most = std::max(most, thread_count());
    }
    EXPECT_LE(most, before + RowPieces::pool_threads());
    for (const std::string& text : texts) EXPECT_EQ(text, expected_numbers(15000));
}

TEST(RowPiecesPool, AWritersPiecesKeepToAFewPoolThreads) {
    const std::size_t pool = RowPieces::pool_threads();
    if (pool < 12) GTEST_SKIP() << "too few pool threads to tell";
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::thread::id> formatters;
    auto watched = [&](const RowPlan& plan, std::size_t begin, std::size_t end, std::string& text) {
        numbers(plan, begin, end, text);
        if (std::this_thread::get_id() == caller) return;
        std::scoped_lock lock(mutex);
        formatters.insert(std::this_thread::get_id());
    };
    FrameStream stream(counting(std::vector<std::size_t>(40, 5000)));
    RowPieces pieces(stream, Road::rows, watched, 1);
    // A slow caller: the helper runs out of pieces again and again, so that its task ends and a
    // new one is handed to the pool for nearly every piece.
    std::string all;
    std::string_view text;
    while (pieces.next(text)) {
        all += text;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(all, expected_numbers(200000));
    // Handed round the pool in turn, the pieces reach nearly every thread; kept to the threads
    // that went idle last, a few (more only while a machine under load holds some back).
    EXPECT_LE(formatters.size(), pool / 2 + 1) << "the pieces went round the pool's threads";
}

TEST(RowPiecesPool, AWriterGoesOnWhileEveryPoolThreadIsHeldByOthers) {
    // Reads of other writers that hold every pool thread until the gate opens.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t entered = 0;
        bool open = false;
    } gate;
    auto held = [&gate](BatchProducer producer) -> BatchProducer {
        return [&gate, producer = std::move(producer)]() mutable {
            std::unique_lock lock(gate.mutex);
            ++gate.entered;
            gate.changed.notify_all();
            gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.open; });
            lock.unlock();
            return producer();
        };
    };
    const std::size_t threads = RowPieces::pool_threads();
    std::vector<std::unique_ptr<FrameStream>> slow;
    std::vector<std::unique_ptr<RowPieces>> holders;
    for (std::size_t i = 0; i < threads + 2; ++i) {
        slow.push_back(std::make_unique<FrameStream>(held(counting({5000}))));
        holders.push_back(std::make_unique<RowPieces>(*slow.back(), Road::rows, numbers, 2));
        holders.back()->read_ahead();
    }
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return gate.entered == threads; }));
    }
    FrameStream stream(counting({5000, 0, 3, 100000, 1}));
    RowPieces pieces(stream, Road::rows, numbers, 4);
    std::string all;
    std::string_view text;
    while (pieces.next(text)) all += text;
    EXPECT_EQ(all, expected_numbers(105004));
    {
        std::scoped_lock lock(gate.mutex);
        EXPECT_EQ(gate.entered, threads) << "the pool was held all along";
        gate.open = true;
    }
    gate.changed.notify_all();
    for (auto& holder : holders) {
        while (holder->next(text)) {
        }
    }
}

}  // namespace
}  // namespace vexa::data
