/*
 * Renders log lines and daily file names from a system_clock instant in UTC. The instant becomes
 * microseconds since the epoch, and floor division splits that into a day and the time within it.
 * date_text turns the day into the year-month-day text that both outputs share.
 */
#include "logging/log_format.hpp"

#include <cstdio>

#include "clock/civil.hpp"

namespace tarvelin {
namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

std::int64_t micros_of(LogTime time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

std::string date_text(std::int64_t utc_day) {
    const CivilDate d = civil_from_days(utc_day);
    char buf[32];
    // %04lld pads the year to at least four digits.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
    return buf;
}

}  // namespace

std::int64_t utc_day_of(LogTime time) { return floor_div(micros_of(time), kMicrosPerDay); }

std::string format_log_line(LogTime time, LogLevel level, std::string_view target, std::string_view message) {
    const std::int64_t micros = micros_of(time);
    // Floor division keeps instants before the epoch on the right day: -1 µs gives day -1 and
    // of_day 86399999999, printed as 23:59:59.999999.
    const std::int64_t day = floor_div(micros, kMicrosPerDay);
    const auto of_day = static_cast<std::uint64_t>(micros - day * kMicrosPerDay);
    const std::uint64_t seconds = of_day / 1000000;
    char clock[40];
    std::snprintf(clock, sizeof clock, "T%02u:%02u:%02u.%06uZ ", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60),
                  static_cast<unsigned>(of_day % 1000000));
    std::string line = date_text(day);
    line += clock;
    line += level == LogLevel::Warn ? " WARN " : " INFO ";
    line += target;
    line += ": ";
    line += message;
    line += '\n';
    return line;
}

std::string log_file_name(std::int64_t utc_day) { return "tarvelin.log." + date_text(utc_day); }

}  // namespace tarvelin
