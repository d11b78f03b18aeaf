#pragma once
// When a scheduled task runs next: wall-clock rules in the local time zone, turned into Unix
// seconds. The functions here are pure; "now" and the zone are arguments.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <date/tz.h>

#include "model/trigger.hpp"

namespace tarvelin {

using Instant = std::chrono::system_clock::time_point;

struct TimeOfDay {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const TimeOfDay&) const = default;
};

// "H:M" with optional white space around either part and an optional '+' on each number;
// none unless hour <= 23 and minute <= 59.
std::optional<TimeOfDay> parse_hhmm(std::string_view text);

// The first run time of the trigger counted from now; none when there is none.
std::optional<std::int64_t> next_run(const Trigger& trigger, Instant now, const date::time_zone& zone);
std::optional<std::int64_t> next_run(const Trigger& trigger, Instant now);

// The run time that follows a run; only interval triggers use the base.
std::optional<std::int64_t> next_run_after(const Trigger& trigger, Instant now,
                                           std::optional<std::int64_t> base, const date::time_zone& zone);
std::optional<std::int64_t> next_run_after(const Trigger& trigger, Instant now, std::optional<std::int64_t> base);

// The next run time stored after a run or a skip: the following run from the base (now when
// from_now, else the last run time), falling back to the first run from now when that is none
// or not after now. A start or logon trigger keeps `start_run`, its start run still to come (none
// once that has run): it runs once per start.
std::optional<std::int64_t> rescheduled_run(const Trigger& trigger, Instant now, bool from_now,
                                            std::optional<std::int64_t> last_run_at,
                                            std::optional<std::int64_t> start_run, const date::time_zone& zone);

}  // namespace tarvelin
