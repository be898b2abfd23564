// Values per second written by the compact data writer, the hot path of every streamed answer.
// Each iteration writes one batch of values into a reused buffer, as the answer writer does.

#include "util/json_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t k_batch = 4096;

std::vector<std::int64_t> make_ints() {
    std::mt19937_64 rng(1);
    std::vector<std::int64_t> out(k_batch);
    for (auto& v : out) {
        // Mixed magnitudes: ids, counters and large keys.
        const int digits = static_cast<int>(rng() % 18) + 1;
        std::int64_t limit = 1;
        for (int i = 0; i < digits; ++i) limit *= 10;
        v = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(limit));
        if (rng() % 4 == 0) v = -v;
    }
    return out;
}

std::vector<double> make_doubles() {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> amount(-1e6, 1e6);
    std::vector<double> out(k_batch);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Money-like values with two decimals, and full-precision measurements.
        out[i] = i % 2 == 0
                     ? static_cast<double>(static_cast<std::int64_t>(amount(rng) * 100)) / 100
                     : amount(rng);
    }
    return out;
}

std::vector<std::string> make_strings() {
    const char* words[] = {"Москва", "north", "item", "Санкт-Петербург", "a\"quoted\"", "total"};
    std::vector<std::string> out(k_batch);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = std::string(words[i % 6]) + "-" + std::to_string(i);
    }
    return out;
}

void BM_WriteInt64(benchmark::State& state) {
    const auto values = make_ints();
    vexa::util::JsonWriter w(k_batch * 24);
    for (auto _ : state) {
        w.reset();
        w.begin_array();
        for (std::int64_t v : values) w.integer(v);
        w.end_array();
        benchmark::DoNotOptimize(w.view().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteInt64);

void BM_WriteDouble(benchmark::State& state) {
    const auto values = make_doubles();
    vexa::util::JsonWriter w(k_batch * 32);
    for (auto _ : state) {
        w.reset();
        w.begin_array();
        for (double v : values) w.number(v);
        w.end_array();
        benchmark::DoNotOptimize(w.view().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteDouble);

void BM_WriteShortString(benchmark::State& state) {
    const auto values = make_strings();
    vexa::util::JsonWriter w(k_batch * 40);
    for (auto _ : state) {
        w.reset();
        w.begin_array();
        for (const auto& v : values) w.string(v);
        w.end_array();
        benchmark::DoNotOptimize(w.view().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteShortString);

}  // namespace

BENCHMARK_MAIN();
