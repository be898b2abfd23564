#pragma once
// Time zones of the tz database (through ICU): the offset from UTC in force at an instant, for
// clients that receive instants and show them on a zone's wall clock (ClickHouse's DateTime),
// and the offset of a wall-clock time, for those that receive the time and the zone's name
// (Trino's timestamps with a time zone).
//
// An object keeps the span between the two transitions around the last instant asked about, so a
// run of nearby instants costs one comparison each; it is used by one thread at a time.

#include <unicode/uversion.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

U_NAMESPACE_BEGIN
class BasicTimeZone;
U_NAMESPACE_END

namespace vexa::util {

class TimeZone {
  public:
    //! The zone named `id` ("Europe/Moscow", "UTC", "Etc/GMT-3"). Throws util::ValueError
    //! "unknown time zone: <id>" for a name the tz database does not have.
    explicit TimeZone(std::string_view id);
    ~TimeZone();
    TimeZone(TimeZone&&) noexcept;
    TimeZone& operator=(TimeZone&&) noexcept;
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

    //! Seconds east of UTC on the zone's wall clock at the Unix time `unix_seconds`.
    [[nodiscard]] std::int32_t offset_at(std::int64_t unix_seconds);
    //! Seconds east of UTC of the wall-clock time `local_seconds` (seconds since 1970-01-01
    //! 00:00 on the zone's clock). A time that the clock shows twice, or skips, takes the offset
    //! in force before the change, as Python's zones read a wall-clock time (fold 0).
    [[nodiscard]] std::int32_t offset_of_local(std::int64_t local_seconds) const;

  private:
    void locate(std::int64_t unix_seconds);

    std::unique_ptr<icu::BasicTimeZone> zone_;
    // The offset in force from span_begin_ (inclusive) to span_end_ (exclusive).
    std::int64_t span_begin_ = 0;
    std::int64_t span_end_ = 0;
    std::int32_t offset_ = 0;
};

}  // namespace vexa::util
