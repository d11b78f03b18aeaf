/*
 * Turns a trigger into its next run time in Unix seconds for a given zone. Once, daily, weekly and
 * monthly triggers pick a local date, and resolve_wall_time turns that date's wall time into an
 * instant. Interval triggers add their seconds to a base, and start and logon triggers add their
 * delay to now. next_run counts from now, next_run_after follows a run, and rescheduled_run
 * chooses between them. A candidate counts only when it is strictly after now in whole seconds.
 */
#include "trigger/next_run.hpp"

#include <bitset>
#include <limits>
#include <vector>

#include "clock/civil.hpp"
#include "clock/local_zone.hpp"
#include "clock/zone_info.hpp"
#include "util/decimal.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace tarvelin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Eight days, today included, reach the same weekday a week on, which is needed when today's time
// has already passed.
constexpr int kWeeklyScanDays = 8;
// A wanted day can be missing for a while: a day 31 passed on January 31 comes next on March 31,
// 59 days later. 93 days cover about three months.
constexpr int kMonthlyScanDays = 93;

// Flooring moves instants before 1970 to the earlier second, so -0.5 s gives -1.
std::int64_t whole_seconds(Instant now) {
    return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
}

// Days since 1970-01-01 of the local date at the instant.
std::int64_t local_day(std::int64_t unix_seconds, const date::time_zone& zone) {
    const auto info = zone_info(zone, date::sys_seconds{std::chrono::seconds{unix_seconds}});
    // The offset turns Unix seconds into local seconds. floor_div keeps days before 1970 negative,
    // so local second -1 falls on day -1.
    return floor_div(unix_seconds + info.offset.count(), kSecondsPerDay);
}

// The instant of a local wall time. A time that the zone skips is taken the same distance
// after the gap's start, and a time that occurs twice at its first occurrence: both are the
// wall time read with the offset in force before the change (iCalendar's rule), so a
// schedule keeps running across clock changes.
std::int64_t resolve_wall_time(std::int64_t local_seconds, const date::time_zone& zone) {
    const auto info = zone_info(zone, date::local_seconds{std::chrono::seconds{local_seconds}});
    // For example, a zone going from +1h to +2h at 02:00: 02:30 minus the earlier offset of 3600
    // gives 01:30 UTC, which reads 03:30 after the change.
    return local_seconds - info.first.offset.count();
}

std::int64_t wall_time_on(std::int64_t day, TimeOfDay t, const date::time_zone& zone) {
    // day * 86400 is the local midnight of that date, counted in local seconds as
    // resolve_wall_time expects.
    return resolve_wall_time(day * kSecondsPerDay + t.hour * 3600 + t.minute * 60, zone);
}

constexpr unsigned weekday_number(std::int64_t day) {  // 1 = Monday ... 7 = Sunday
    // Day 0, 1970-01-01, was a Thursday: 0 - 0 + 3 + 1 = 4. Day 4 gives 4 - 7 + 3 + 1 = 1, a
    // Monday. floor_div keeps negative days within 1..7.
    return static_cast<unsigned>(day - floor_div(day + 3, 7) * 7 + 3) + 1;
}

// 256 bits cover every byte value. Numbers that no date has (0, weekdays above 7, month days above
// 31) are set but never tested true.
std::bitset<256> as_set(const std::vector<std::uint8_t>& numbers) {
    std::bitset<256> set;
    for (std::uint8_t n : numbers) set.set(n);
    return set;
}

// The first date among `days` dates from today whose number (by `number_of`) is in `wanted`
// and whose wall time lies after now.
template <class NumberOf>
std::optional<std::int64_t> scan_days(std::string_view time, const std::vector<std::uint8_t>& wanted,
                                      int days, NumberOf number_of, Instant now, const date::time_zone& zone) {
    const auto t = parse_hhmm(time);
    if (!t) return std::nullopt;
    const std::bitset<256> set = as_set(wanted);
    // Only an empty list gives an empty set, and then no date can match.
    if (set.none()) return std::nullopt;
    const std::int64_t now_s = whole_seconds(now);
    const std::int64_t today = local_day(now_s, zone);
    // The scan starts at today so that a time still to come today counts.
    for (std::int64_t day = today; day < today + days; ++day) {
        if (!set.test(number_of(day))) continue;
        const std::int64_t candidate = wall_time_on(day, *t, zone);
        // When the wall time has passed, the scan moves on to the next matching date.
        if (candidate > now_s) return candidate;
    }
    return std::nullopt;
}

// Reads exactly `min`..`max` digits at `pos`, advancing it.
std::optional<unsigned> read_digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max) {
    unsigned value = 0;
    std::size_t n = 0;
    // Reading stops after `max` digits. A further digit then fails the next read_char or the
    // end-of-text check.
    while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(s[pos] - '0');
        ++pos;
        ++n;
    }
    if (n < min) return std::nullopt;
    return value;
}

bool read_char(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Local seconds of "%Y-%m-%d %H:%M:%S" or "%Y-%m-%d %H:%M" (second 0); the whole text must
// match one form: a four-digit year, one or two digits for the other fields.
std::optional<std::int64_t> parse_local_date_time(std::string_view s) {
    std::size_t pos = 0;
    const auto year = read_digits(s, pos, 4, 4);
    if (!year || !read_char(s, pos, '-')) return std::nullopt;
    const auto month = read_digits(s, pos, 1, 2);
    if (!month || !read_char(s, pos, '-')) return std::nullopt;
    const auto day = read_digits(s, pos, 1, 2);
    if (!day || !read_char(s, pos, ' ')) return std::nullopt;
    const auto hour = read_digits(s, pos, 1, 2);
    if (!hour || !read_char(s, pos, ':')) return std::nullopt;
    const auto minute = read_digits(s, pos, 1, 2);
    if (!minute) return std::nullopt;
    // Seconds are optional and default to 0. A colon with no digits after it makes `second` none
    // and fails.
    std::optional<unsigned> second = 0;
    if (read_char(s, pos, ':')) second = read_digits(s, pos, 1, 2);
    // Text left over after the last field rejects the whole string.
    if (!second || pos != s.size()) return std::nullopt;
    const date::year_month_day ymd{date::year{static_cast<int>(*year)}, date::month{*month}, date::day{*day}};
    // ok() rejects impossible dates such as 2023-02-29 or month 13.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The days since 1970 of the civil date, used as local seconds rather than UTC.
    const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    return days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
}

std::optional<std::int64_t> once_run(const Trigger::Once& once, Instant now, const date::time_zone& zone) {
    const auto local = parse_local_date_time(once.at);
    if (!local) return std::nullopt;
    const std::int64_t at = resolve_wall_time(*local, zone);
    // A once trigger whose time equals now or lies before it has no run left.
    if (at > whole_seconds(now)) return at;
    return std::nullopt;
}

std::optional<std::int64_t> daily_run(const Trigger::Daily& daily, Instant now, const date::time_zone& zone) {
    const auto t = parse_hhmm(daily.time);
    if (!t) return std::nullopt;
    const std::int64_t now_s = whole_seconds(now);
    const std::int64_t today = local_day(now_s, zone);
    const std::int64_t candidate = wall_time_on(today, *t, zone);
    if (candidate > now_s) return candidate;
    // A time equal to now also moves to tomorrow. For example, daily 09:00 asked at 09:00:00 gives
    // tomorrow at 09:00.
    return wall_time_on(today + 1, *t, zone);
}

std::optional<std::int64_t> interval_run(const Trigger::Interval& interval, Instant now,
                                         std::optional<std::int64_t> base) {
    // A zero interval is treated as one second, so that each run moves forward.
    const std::int64_t s = std::max<std::int64_t>(interval.seconds, 1);
    const std::int64_t from = base.value_or(whole_seconds(now));
    // Adding past the int64 maximum would overflow, so no run is given.
    if (from > std::numeric_limits<std::int64_t>::max() - s) return std::nullopt;  // no such time
    return from + s;
}

std::int64_t delayed_run(std::uint32_t delay_seconds, Instant now) { return whole_seconds(now) + delay_seconds; }

}  // namespace

std::optional<TimeOfDay> parse_hhmm(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // parse_unsigned caps each number at the uint32 maximum, so that the casts below cannot
    // truncate.
    const auto hour = parse_unsigned(trim_unicode_ws(text.substr(0, colon)), kU32Max);
    const auto minute = parse_unsigned(trim_unicode_ws(text.substr(colon + 1)), kU32Max);
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return TimeOfDay{static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute)};
}

std::optional<std::int64_t> next_run(const Trigger& trigger, Instant now, const date::time_zone& zone) {
    return std::visit(Overloaded{
                          [&](const Trigger::Once& t) { return once_run(t, now, zone); },
                          [&](const Trigger::Boot& t) -> std::optional<std::int64_t> {
                              return delayed_run(t.delay_seconds, now);
                          },
                          [&](const Trigger::Login& t) -> std::optional<std::int64_t> {
                              return delayed_run(t.delay_seconds, now);
                          },
                          [&](const auto&) { return next_run_after(trigger, now, std::nullopt, zone); },
                      },
                      trigger.kind);
}

std::optional<std::int64_t> next_run(const Trigger& trigger, Instant now) {
    return next_run(trigger, now, local_zone());
}

std::optional<std::int64_t> next_run_after(const Trigger& trigger, Instant now, std::optional<std::int64_t> base,
                                           const date::time_zone& zone) {
    using R = std::optional<std::int64_t>;
    return std::visit(
        Overloaded{
            [&](const Trigger::Once& t) -> R { return once_run(t, now, zone); },
            [&](const Trigger::Daily& t) -> R { return daily_run(t, now, zone); },
            [&](const Trigger::Weekly& t) -> R {
                return scan_days(t.time, t.weekdays, kWeeklyScanDays, weekday_number, now, zone);
            },
            [&](const Trigger::Monthly& t) -> R {
                const auto day_of_month = [](std::int64_t day) { return civil_from_days(day).day; };
                // A month day comes from the civil date of the local day number.
                return scan_days(t.time, t.days, kMonthlyScanDays, day_of_month, now, zone);
            },
            [&](const Trigger::Interval& t) -> R { return interval_run(t, now, base); },
            [&](const auto&) -> R { return std::nullopt; },  // boot, login, condition
        },
        trigger.kind);
}

std::optional<std::int64_t> next_run_after(const Trigger& trigger, Instant now, std::optional<std::int64_t> base) {
    return next_run_after(trigger, now, base, local_zone());
}

std::optional<std::int64_t> rescheduled_run(const Trigger& trigger, Instant now, bool from_now,
                                            std::optional<std::int64_t> last_run_at,
                                            std::optional<std::int64_t> start_run, const date::time_zone& zone) {
    // A start or logon task runs once per start of the program (or save, or switch-on).
    if (std::holds_alternative<Trigger::Boot>(trigger.kind) || std::holds_alternative<Trigger::Login>(trigger.kind)) {
        return start_run;
    }
    // With from_now false and no last run, the base is none, so an interval counts from now.
    const std::optional<std::int64_t> base = from_now ? std::optional(whole_seconds(now)) : last_run_at;
    const auto next = next_run_after(trigger, now, base, zone);
    // For example, an interval of 3600 whose last run was 7200 s ago gives now - 3600, which is
    // not after now, so the first run from now (now + 3600) is used.
    if (next && *next > whole_seconds(now)) return next;
    return next_run(trigger, now, zone);
}

}  // namespace tarvelin
