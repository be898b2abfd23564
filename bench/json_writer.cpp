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

// Mixed magnitudes: small counters, ids and large keys, a quarter of them negative.
std::vector<std::int64_t> make_values(std::int64_t*) {
    std::mt19937_64 rng(1);
    std::vector<std::int64_t> out(k_batch);
    for (auto& v : out) {
        std::uint64_t limit = 1;
        for (int digits = static_cast<int>(rng() % 18) + 1; digits > 0; --digits) limit *= 10;
        v = static_cast<std::int64_t>(rng() % limit);
        if (rng() % 4 == 0) v = -v;
    }
    return out;
}

// Money-like amounts with two decimals, and full-precision measurements.
std::vector<double> make_values(double*) {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> amount(-1e6, 1e6);
    std::vector<double> out(k_batch);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double a = amount(rng);
        out[i] = i % 2 == 0 ? static_cast<double>(static_cast<std::int64_t>(a * 100)) / 100 : a;
    }
    return out;
}

// Short texts, Latin and Cyrillic, a few with quotes to escape.
std::vector<std::string> make_values(std::string*) {
    const char* words[] = {"Москва", "north", "item", "Санкт-Петербург", "a\"quoted\"", "total"};
    std::vector<std::string> out(k_batch);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = std::string(words[i % 6]) + "-" + std::to_string(i);
    }
    return out;
}

void write(vexa::util::JsonWriter& w, std::int64_t v) { w.integer(v); }
void write(vexa::util::JsonWriter& w, double v) { w.number(v); }
void write(vexa::util::JsonWriter& w, const std::string& v) { w.string(v); }

template <class T>
void BM_Write(benchmark::State& state) {
    const auto values = make_values(static_cast<T*>(nullptr));
    vexa::util::JsonWriter w(k_batch * 40);
    for (auto _ : state) {
        w.reset();
        w.begin_array();
        for (const auto& v : values) write(w, v);
        w.end_array();
        benchmark::DoNotOptimize(w.view().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK_TEMPLATE(BM_Write, std::int64_t);
BENCHMARK_TEMPLATE(BM_Write, double);
BENCHMARK_TEMPLATE(BM_Write, std::string);

}  // namespace

BENCHMARK_MAIN();
