/*
 * Writes version-1 UUID texts from two process-wide sources: a random identity made on first use
 * and a tick counter that moves only forward. uuid1() fetches both, cuts the tick into its three
 * fields and appends everything in hexadecimal. The counter is advanced by compare-and-swap, so
 * concurrent callers need no lock and get different ticks.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <random>

#include "util/utf8.hpp"

namespace vexa::util {

namespace {

// 100-ns intervals between 1582-10-15 and 1970-01-01.
constexpr std::uint64_t k_gregorian_offset = 0x01B21DD213814000ULL;

std::uint64_t random_bits() {
    std::uint64_t value = 0;
    // A failed or short read falls through to random_device, whose two 32-bit draws fill the 64
    // bits.
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

struct ProcessIdentity {
    std::uint16_t clock_seq;
    std::uint64_t node;
};

const ProcessIdentity& identity() {
    // A function-local static is initialised once, even when several threads arrive together.
    static const ProcessIdentity id = [] {
        const std::uint64_t bits = random_bits();
        return ProcessIdentity{static_cast<std::uint16_t>(bits & 0x3FFF),
                               ((bits >> 16) & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL};
    }();
    return id;
}

std::atomic<std::uint64_t> g_last_timestamp{0};

std::uint64_t next_timestamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
    std::uint64_t candidate = ticks + k_gregorian_offset;
    std::uint64_t last = g_last_timestamp.load(std::memory_order_relaxed);
    for (;;) {
        // With last = 1000, a clock reading of 1000 or 900 gives 1001. A failed exchange reloads
        // `last`, so the next round computes a fresh value.
        const std::uint64_t next = candidate > last ? candidate : last + 1;
        if (g_last_timestamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) {
            return next;
        }
    }
}

}  // namespace

std::string uuid1() {
    const ProcessIdentity& id = identity();
    const std::uint64_t ts = next_timestamp();
    const auto time_low = static_cast<std::uint32_t>(ts & 0xFFFFFFFFULL);
    const auto time_mid = static_cast<std::uint32_t>((ts >> 32) & 0xFFFF);
    // The top four bits hold the version, 1, which leaves 12 bits for the timestamp.
    const auto time_hi_version = static_cast<std::uint32_t>(((ts >> 48) & 0x0FFF) | 0x1000);
    // Sets the two top bits to binary 10, the RFC 4122 variant.
    const auto clock_seq = static_cast<std::uint32_t>((id.clock_seq & 0x3FFF) | 0x8000);
    std::string out;
    out.reserve(36);
    append_hex(out, time_low, 8);
    out += '-';
    append_hex(out, time_mid, 4);
    out += '-';
    append_hex(out, time_hi_version, 4);
    out += '-';
    append_hex(out, clock_seq, 4);
    out += '-';
    append_hex(out, static_cast<std::uint32_t>(id.node >> 32), 4);
    append_hex(out, static_cast<std::uint32_t>(id.node & 0xFFFFFFFFULL), 8);
    return out;
}

}  // namespace vexa::util
