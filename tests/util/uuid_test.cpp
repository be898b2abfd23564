/*
 * Takes the text of uuid1() apart again to check its layout, its order in time and its uniqueness.
 * The helpers read hexadecimal fields and rebuild the timestamp, on which the order and uniqueness
 * tests rest.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace vexa::util {
namespace {

// The range must hold hexadecimal digits only: stoull stops quietly at a dash and would return a
// shorter number.
std::uint64_t field(const std::string& uuid, std::size_t pos, std::size_t len) {
    return std::stoull(uuid.substr(pos, len), nullptr, 16);
}

// The 60-bit timestamp of a version-1 UUID.
std::uint64_t timestamp_of(const std::string& uuid) {
    // The text starts with the low 32 bits, then come the middle 16 and the high 12. The mask
    // drops the version digit: 11ef gives 1ef.
    return ((field(uuid, 14, 4) & 0x0FFF) << 48) | (field(uuid, 9, 4) << 32) | field(uuid, 0, 8);
}

TEST(Uuid1, Format) {
    const std::string id = uuid1();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
        }
    }
    EXPECT_EQ(id[14], '1') << "version 1";
    // The top two bits must be 10, so the digit at position 19 is 8, 9, a or b.
    EXPECT_EQ(field(id, 19, 4) & 0xC000, 0x8000u) << "RFC 4122 variant";
    EXPECT_EQ(field(id, 24, 2) & 0x01, 0x01u) << "multicast bit of a random node";
}

TEST(Uuid1, TimestampsStrictlyIncreaseAndNodeStays) {
    std::vector<std::string> ids(5000);
    for (auto& id : ids) id = uuid1();
    for (std::size_t i = 1; i < ids.size(); ++i) {
        // Strictly greater, so calls within one 100-ns tick must still get different timestamps.
        ASSERT_GT(timestamp_of(ids[i]), timestamp_of(ids[i - 1])) << ids[i - 1] << " " << ids[i];
        // Clock sequence and node are chosen once per process.
        ASSERT_EQ(ids[i].substr(19), ids[0].substr(19));
    }
    // The timestamp is the present: 100-ns ticks since 1582, beyond the year 2020.
    EXPECT_GT(timestamp_of(ids.back()), 0x01EA000000000000ULL);
}

TEST(Uuid1, UniqueAcrossThreads) {
    constexpr int k_threads = 8;
    constexpr int k_each = 2000;
    std::vector<std::vector<std::string>> made(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // The index is copied, as the loop goes on changing it. The outer vector has its full size
        // already, and each thread fills only its own list, so no lock is needed.
        threads.emplace_back([&made, t] {
            made[t].reserve(k_each);
            for (int i = 0; i < k_each; ++i) made[t].push_back(uuid1());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::uint64_t> stamps;
    for (const auto& list : made) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            ASSERT_GT(timestamp_of(list[i]), timestamp_of(list[i - 1]));
        }
        for (const auto& id : list) stamps.insert(timestamp_of(id));
    }
    // All threads share one clock sequence and node, so the 8 * 2000 = 16000 timestamps must
    // differ by themselves.
    EXPECT_EQ(stamps.size(), static_cast<std::size_t>(k_threads * k_each));
}

}  // namespace
}  // namespace vexa::util
