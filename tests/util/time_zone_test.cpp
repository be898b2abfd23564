// Offsets of tz database zones at instants around their transitions, read in any order: the span
// an object keeps between lookups never hands out the offset of a neighbouring span.
#include "util/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/error.hpp"

namespace vexa::util {
namespace {

struct Case {
    const char* zone;
    std::int64_t at;  // Unix seconds
    std::int32_t offset;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // Berlin's summer time of 2024: 31 March and 27 October at 01:00 UTC.
        {"Europe/Berlin", 1711846799, 3600},
        {"Europe/Berlin", 1711846800, 7200},
        {"Europe/Berlin", 1729990799, 7200},
        {"Europe/Berlin", 1729990800, 3600},
        // Moscow: +3 in 1970, +4 from 27 March 2011, +3 again from 26 October 2014.
        {"Europe/Moscow", 0, 10800},
        {"Europe/Moscow", 1301180399, 10800},
        {"Europe/Moscow", 1301180400, 14400},
        {"Europe/Moscow", 1414274399, 14400},
        {"Europe/Moscow", 1414274400, 10800},
        {"Europe/Moscow", 4294967295, 10800},
        {"UTC", -2000000000, 0},
        {"UTC", 4294967295, 0},
        {"Asia/Kolkata", 1704448800, 19800},
        {"America/New_York", 1704448800, -18000},
    };
    return all;
}

TEST(TimeZone, OffsetsAroundTransitions) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
        TimeZone zone(c.zone);
        EXPECT_EQ(zone.offset_at(c.at), c.offset);
    }
}

TEST(TimeZone, OneObjectAskedInAnyOrderAgreesWithFreshOnes) {
    for (const char* name : {"Europe/Berlin", "Europe/Moscow"}) {
        SCOPED_TRACE(name);
        TimeZone kept(name);
        // Forwards, backwards and jumping across the transitions of the cases.
        std::vector<std::int64_t> instants;
        for (const Case& c : cases()) {
            if (std::string_view(c.zone) != name) continue;
            for (std::int64_t d : {-3601, -1, 0, 1, 3600}) instants.push_back(c.at + d);
        }
        const std::size_t forward = instants.size();
        for (std::size_t i = forward; i-- > 0;) instants.push_back(instants[i]);
        for (std::size_t i = 0; i < forward; i += 2) instants.push_back(instants[forward - 1 - i]);
        for (const std::int64_t at : instants) {
            EXPECT_EQ(kept.offset_at(at), TimeZone(name).offset_at(at)) << at;
        }
    }
}

TEST(TimeZone, AnUnknownNameIsAnError) {
    try {
        TimeZone zone("Mars/Olympus");
        ADD_FAILURE() << "made";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "unknown time zone: Mars/Olympus");
    }
    EXPECT_THROW(TimeZone(""), ValueError);
}

}  // namespace
}  // namespace vexa::util
