// Time from starting the program to its first answer of /ping: everything the start does before
// it listens (folders, settings, log, state database, every part's set-up, the application) plus
// the bind: once for a first start after installation (a new home folder each run) and once for
// the starts after it. Every start derives the installation key (PBKDF2, 1,200,000 rounds, about
// 0.4 s) on a thread of its own beside the rest, which /ping does not wait for; goal: a median of
// at most that derivation plus 100 ms on the development machine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "support/service_process.hpp"

namespace {

// Starts `service` and records the time to its first answer; false when it failed.
bool timed_start(benchmark::State& state, vexa::test::ServiceProcess& service) {
    const auto started = std::chrono::steady_clock::now();
    service.start();
    if (!service.wait_ready()) {
        state.SkipWithError("the service did not start");
        return false;
    }
    const auto answered = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(answered - started).count());
    if (service.stop() != 0) {
        state.SkipWithError("the service did not stop cleanly");
        return false;
    }
    return true;
}

// The first start after installation: folders, settings and the state database are made.
void first_start_to_first_ping(benchmark::State& state) {
    for (auto _ : state) {
        vexa::test::ServiceProcess service;
        if (!timed_start(state, service)) break;
    }
}

// Every later start: everything is there already.
void restart_to_first_ping(benchmark::State& state) {
    vexa::test::ServiceProcess service;
    service.start_ready();
    service.stop();
    for (auto _ : state) {
        if (!timed_start(state, service)) break;
    }
}

void median_of_ten(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(
        benchmark::kMillisecond);
}
BENCHMARK(first_start_to_first_ping)->Apply(median_of_ten);
BENCHMARK(restart_to_first_ping)->Apply(median_of_ten);

}  // namespace

BENCHMARK_MAIN();
