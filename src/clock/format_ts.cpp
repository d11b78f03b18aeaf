#include "clock/format_ts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "clock/local_zone.hpp"
#include "clock/zone_info.hpp"

namespace tarvelin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kFirstYear = -262143;
constexpr std::int64_t kLastYear = 262142;

// The zone's offset from UTC at the instant. The zone database only covers the years the date
// library can represent; outside them the offset at the nearest covered instant stands.
std::int64_t utc_offset(const date::time_zone& zone, std::int64_t t) {
    constexpr std::int64_t kCovered = 30000LL * 365 * kSecondsPerDay;
    const auto at = date::sys_seconds{std::chrono::seconds{std::clamp(t, -kCovered, kCovered)}};
    return zone_info(zone, at).offset.count();
}

}  // namespace

std::string format_ts(std::int64_t t, const date::time_zone& zone) {
    const std::int64_t utc_day = floor_div(t, kSecondsPerDay);
    const CivilDate utc_date = civil_from_days(utc_day);
    if (utc_date.year < kFirstYear || utc_date.year > kLastYear) return std::to_string(t);

    const std::int64_t local = t + utc_offset(zone, t);  // cannot overflow inside these years
    const std::int64_t day = floor_div(local, kSecondsPerDay);
    const auto second_of_day = static_cast<unsigned>(local - day * kSecondsPerDay);
    const CivilDate d = civil_from_days(day);

    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02u:%02u:%02u", d.year < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(d.year)), d.month, d.day, second_of_day / 3600 % 24,
                  second_of_day / 60 % 60, second_of_day % 60);
    return buf;
}

std::string format_ts(std::int64_t t) { return format_ts(t, local_zone()); }

}  // namespace tarvelin
