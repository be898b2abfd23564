// Reading a DIME answer of about 50 MB (and 5 MB) in records of 64 KiB (each but the last a chunk)
// from a loopback socket: record by record, dropping each (as a caller that hands the payload on
// does), and the whole message with load_all; beside them the bare socket, read into one buffer
// of 64 KiB and dropped, as the ceiling. Counters: bytes per second, and the reader's peak heap
// beyond the bytes it hands out (the records, and the sequence that holds them), counted by
// this program's operator new. The goal is one record's worth, whatever the answer's size.
//
// Beside them, the whole road of the "ssas_tcp" engine for a 50 MB answer through the tests'
// fake Analysis Services server (handshake, sealed records, unwrap, UTF-8 check), in bytes per
// second of the answer's text.
//
//   build-release-bench/bin/bench_dime --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/engine_registry.hpp"
#include "sqlengines/xmla_proxy_http.hpp"
#include "sqlengines/xmla_proxy_tcp.hpp"
#include "support/fake_ssas.hpp"
#include "support/loopback_port.hpp"
#include "tools/network.hpp"
#include "util/allocator.hpp"
#include "xmla/dime_reader.hpp"

namespace {

// The heap in use and its peak, over every allocation of the process.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t live = g_live += malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

namespace dime = vexa::xmla::dime;
using namespace std::chrono_literals;

constexpr std::size_t k_record_data = 64 * 1024;
// The answer of about `megabytes` MB as the server sends it; made once for each size.
const dime::Bytes& answer(std::int64_t megabytes) {
    static std::map<std::int64_t, dime::Bytes> answers;
    dime::Bytes& wire = answers[megabytes];
    if (!wire.empty()) return wire;
    std::vector<dime::Record> records;
    const std::size_t bytes = static_cast<std::size_t>(megabytes) * 1'000'000;
    const std::size_t count = (bytes + k_record_data - 1) / k_record_data;
    for (std::size_t i = 0; i < count; ++i) {
        records.emplace_back(i == 0 ? dime::Bytes("text/xml") : dime::Bytes(),
                             dime::Bytes(k_record_data, static_cast<char>('a' + i % 26)),
                             std::nullopt, 0, 0, 0, i + 1 < count ? 1 : 0);
    }
    dime::Message message(std::move(records));
    message.save(wire);
    return wire;
}

// What the server sends on its next connection.
std::atomic<const dime::Bytes*> g_sending{nullptr};

// A loopback server that sends the answer on every connection and closes it.
class Server {
  public:
    Server()
        : thread_([this] {
              while (!done_) {
                  vexa::util::FileDescriptor connection = listener_.accept(50ms);
                  if (!connection) continue;
                  dime::SocketStream stream(std::move(connection), 30s);
                  stream.write_all(*g_sending.load());
              }
          }) {}
    ~Server() {
        done_ = true;
        thread_.join();
    }

    [[nodiscard]] dime::SocketStream connect() const {
        vexa::tools::TcpOpening opening = vexa::tools::open_tcp("127.0.0.1", listener_.port(), 5s);
        if (!opening.socket) throw std::runtime_error(opening.outcome.reason);
        return dime::SocketStream(std::move(opening.socket), 30s);
    }

  private:
    const vexa::test::LoopbackListener listener_;
    std::atomic<bool> done_ = false;
    std::thread thread_;  // last: it uses the members above
};

Server& server() {
    static Server instance;
    return instance;
}

// Starts a run's peak at the heap in use now, and answers that.
std::size_t start_peak() {
    const std::size_t now = g_live.load();
    g_peak = now;
    return now;
}

// The answer of the benchmark's argument, sent from now on.
const dime::Bytes& send_answer(const benchmark::State& state) {
    const dime::Bytes& wire = answer(state.range(0));
    g_sending = &wire;
    return wire;
}

void finish(benchmark::State& state, const dime::Bytes& wire, std::size_t beyond) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.counters["answer_bytes"] = static_cast<double>(wire.size());
    state.counters["peak_beyond_handed_out"] = static_cast<double>(beyond);
}

void record_by_record(benchmark::State& state) {
    const dime::Bytes& wire = send_answer(state);
    std::size_t beyond = 0;
    for (auto _ : state) {
        dime::SocketStream stream = server().connect();
        dime::BufferedReader reader(stream);
        const std::size_t before = start_peak();
        std::size_t largest_record = 0;
        std::uint64_t total = 0;
        for (bool end = false; !end;) {
            const dime::Record record = dime::Record::load(reader);
            // The record in the caller's hands: its data, allocated exactly to its size.
            if (record.data) {
                largest_record = std::max(
                    largest_record, malloc_usable_size(const_cast<char*>(record.data->data())));
            }
            total += record.total_len;
            end = record.me != 0;
        }
        beyond = std::max(beyond, g_peak.load() - before - largest_record);
        if (total != wire.size()) state.SkipWithError("the answer did not read whole");
    }
    finish(state, wire, beyond);
}

void whole_message(benchmark::State& state) {
    const dime::Bytes& wire = send_answer(state);
    std::size_t beyond = 0;
    for (auto _ : state) {
        dime::SocketStream stream = server().connect();
        dime::BufferedReader reader(stream);
        const std::size_t before = start_peak();
        const std::vector<dime::Record> records = dime::Record::load_all(reader);
        std::size_t handed_out = malloc_usable_size(const_cast<dime::Record*>(records.data()));
        for (const dime::Record& record : records) {
            if (record.type && record.type_bytes()->capacity() > 15) {
                handed_out += malloc_usable_size(const_cast<char*>(record.type_bytes()->data()));
            }
            if (record.data) {
                handed_out += malloc_usable_size(const_cast<char*>(record.data->data()));
            }
        }
        beyond = std::max(beyond, g_peak.load() - before - handed_out);
        benchmark::DoNotOptimize(records.data());
    }
    finish(state, wire, beyond);
}

void bare_socket(benchmark::State& state) {
    const dime::Bytes& wire = send_answer(state);
    std::vector<char> buffer(dime::BufferedReader::k_buffer_size);
    for (auto _ : state) {
        dime::SocketStream stream = server().connect();
        std::size_t total = 0;
        while (const std::size_t got = stream.read_some(buffer.data(), buffer.size())) {
            total += got;
        }
        if (total != wire.size()) state.SkipWithError("the answer did not read whole");
    }
    finish(state, wire, 0);
}

// The whole road of an "ssas_tcp" answer of 50 MB from the fake Analysis Services server (a
// real NTLM acceptor, which makes and seals the answer while it is read): connecting, the SPNEGO
// handshake, the sealed request, the records read, each unwrapped, joined and checked as UTF-8.
void whole_road(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    vexa::test::FakeSsas fake("normal", {}, 0, size);
    static const bool registered = [] {
        vexa::sqlengines::register_xmla_proxy_http();
        vexa::sqlengines::register_xmla_proxy_tcp();
        return true;
    }();
    (void)registered;
    vexa::models::ConnectionParams params;
    params.engine = "ssas_tcp";
    params.custom_options = vexa::util::JsonObject{{"host", "127.0.0.1"}, {"port", fake.port()}};
    vexa::models::AuthDataItem login;
    login.auth_type = "basic";
    login.auth_key = "temp";
    login.content = vexa::util::JsonObject{{"user_name", vexa::test::FakeSsas::k_user},
                                           {"password", vexa::test::FakeSsas::k_password}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto conn = vexa::core::make_engine(
            vexa::core::engine_registry().engines().at("ssas_tcp"), params, login);
        const std::optional<std::string> answer = conn->request(std::nullopt, "<Execute/>");
        bytes = answer ? answer->size() : 0;
        if (bytes < size) state.SkipWithError("the answer did not come whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The answer's size in MB: 50, and 5 to show that what the reader holds does not grow with it.
BENCHMARK(record_by_record)->Arg(50)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(whole_message)->Arg(50)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_socket)->Arg(50)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(whole_road)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
