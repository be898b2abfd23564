/*
 * Answers UTC offset queries through an ICU zone. offset_at() serves instants from a cached span
 * during which the offset is constant, and calls locate() to move that span when an instant falls
 * outside it. offset_of_local() asks ICU each time and leaves the cache alone.
 */
#include "util/time_zone.hpp"

#include <unicode/basictz.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include <cmath>
#include <string>

#include "util/error.hpp"

namespace vexa::util {

namespace {

// Stands for a missing transition on either side; its negation also fits in 64 bits.
constexpr std::int64_t k_forever = std::numeric_limits<std::int64_t>::max();

}  // namespace

TimeZone::TimeZone(std::string_view id) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
    // The transition queries in locate() belong to BasicTimeZone, so a zone of another kind is
    // refused. ICU returns its unknown zone, not null, for an unrecognised name, hence the
    // comparison.
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
    if (!zone || *zone == icu::TimeZone::getUnknown() || basic == nullptr) {
        throw ValueError("unknown time zone: " + std::string(id));
    }
    // Ownership moves only after the checks, so a throw above still frees the zone.
    zone.release();
    zone_.reset(basic);
}

// Defined here because the header only forward-declares BasicTimeZone, and deleting it needs the
// complete type.
TimeZone::~TimeZone() = default;
TimeZone::TimeZone(TimeZone&&) noexcept = default;
TimeZone& TimeZone::operator=(TimeZone&&) noexcept = default;

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) {
    // The span starts empty (0 to 0), so the first call always looks up.
    if (unix_seconds < span_begin_ || unix_seconds >= span_end_) locate(unix_seconds);
    return offset_;
}

std::int32_t TimeZone::offset_of_local(std::int64_t local_seconds) const {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    zone_->getOffsetFromLocal(static_cast<UDate>(local_seconds) * 1000.0, UCAL_TZ_LOCAL_FORMER,
                              UCAL_TZ_LOCAL_FORMER, raw, dst, status);
    // ICU gives milliseconds: 3600000 raw plus 3600000 daylight saving is 7200 seconds. A failed
    // lookup yields 0.
    return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

void TimeZone::locate(std::int64_t unix_seconds) {
    const UDate at = static_cast<UDate>(unix_seconds) * 1000.0;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    zone_->getOffset(at, false, raw, dst, status);
    offset_ = U_SUCCESS(status) ? (raw + dst) / 1000 : 0;

    icu::TimeZoneTransition transition;
    span_begin_ = -k_forever;
    span_end_ = k_forever;
    // Inclusive here and exclusive below: an instant exactly on a transition begins the new span.
    if (zone_->getPreviousTransition(at, true, transition)) {
        // Rounding up finds the first whole second under the new offset: a transition at 10.5 s
        // makes 11 the boundary.
        span_begin_ = static_cast<std::int64_t>(std::ceil(transition.getTime() / 1000.0));
    }
    if (zone_->getNextTransition(at, false, transition)) {
        span_end_ = static_cast<std::int64_t>(std::ceil(transition.getTime() / 1000.0));
    }
    // An instant that the transitions do not bracket (a rounding edge) is looked up again next
    // time rather than served from a wrong span.
    if (unix_seconds < span_begin_ || unix_seconds >= span_end_) {
        span_begin_ = unix_seconds;
        span_end_ = unix_seconds + 1;
    }
}

}  // namespace vexa::util
