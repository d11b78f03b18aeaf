/*
 * Checks how next_run, next_run_after and rescheduled_run compute a trigger's next instant in Unix
 * seconds, and how parse_hhmm reads a time of day. Table cases are written as wall-clock texts and
 * turned into instants, either in the zone under test (local) or as if UTC (wall), so one table
 * asserts the same local schedule in Shanghai, UTC and Berlin. The Berlin-only test writes its
 * times in UTC, so each row pins an exact instant across that zone's clock changes.
 */
#include "trigger/next_run.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "clock/local_zone.hpp"

namespace tarvelin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Seconds of a wall-clock text "%Y-%m-%d %H:%M:%S", as if it were UTC.
std::int64_t wall(const std::string& text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Exactly six fields must be read, or the expectation fails and names the text.
    EXPECT_EQ(std::sscanf(text.c_str(), "%d-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s), 6) << text;
    // sys_days counts days since 1970-01-01, so "1970-01-02 00:00:01" gives 1 * 86400 + 0 + 0 + 1
    // = 86401.
    const date::sys_days day{date::year{y} / date::month{mo} / date::day{d}};
    return day.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
}

// The instant of a wall-clock text in the zone (none of the table's times fall into a change).
std::int64_t local(const date::time_zone& zone, const std::string& text) {
    // to_sys given a plain local time throws for a time that is skipped or repeated, so a table
    // time inside a clock change would fail loudly rather than quietly pick one side.
    const auto sys = zone.to_sys(date::local_seconds{seconds{wall(text)}});
    return sys.time_since_epoch().count();
}

Instant instant(std::int64_t unix_seconds) { return Instant{seconds{unix_seconds}}; }

// Each builder wraps one schedule kind in a Trigger; weekly days run 1 to 7 from Monday to Sunday,
// as the cases below show, and monthly days are days of the month.
Trigger once(std::string at) { return {Trigger::Once{std::move(at)}}; }
Trigger daily(std::string time) { return {Trigger::Daily{std::move(time)}}; }
Trigger weekly(std::string time, std::vector<std::uint8_t> d) { return {Trigger::Weekly{std::move(time), std::move(d)}}; }
Trigger monthly(std::string time, std::vector<std::uint8_t> d) { return {Trigger::Monthly{std::move(time), std::move(d)}}; }

TEST(ParseHhmm, ReadsHourAndMinute) {
    // Accepted: hours and minutes of any number of digits with leading zeros, leading plus signs,
    // and whitespace around numbers and colon, including U+3000. Rejected: hour 24, minute 60, no
    // colon, a seconds part, a bare sign, a minus sign, a blank inside a number, hour 4294967296
    // and the empty text.
    const struct {
        std::string text;
        std::optional<TimeOfDay> expected;
    } cases[] = {
        {"08:00", TimeOfDay{8, 0}},
        {"8:5", TimeOfDay{8, 5}},
        {" 07 : 30 ", TimeOfDay{7, 30}},
        {"\u300007:30\t", TimeOfDay{7, 30}},
        {"+7:+30", TimeOfDay{7, 30}},
        {"23:59", TimeOfDay{23, 59}},
        {"0000000000023:0", TimeOfDay{23, 0}},
        {"24:00", std::nullopt},
        {"08:60", std::nullopt},
        {"0800", std::nullopt},
        {"07:30:00", std::nullopt},
        {"-1:00", std::nullopt},
        {"+:00", std::nullopt},
        {":00", std::nullopt},
        {"7 0:00", std::nullopt},
        {"4294967296:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.expected) << c.text;
}

struct Case {
    std::string what;
    Trigger trigger;
    std::string now;  // local wall time
    std::optional<std::string> expected;  // local wall time
};

class NextRunInZone : public ::testing::TestWithParam<const char*> {
protected:
    const date::time_zone& zone() const { return *find_zone(GetParam()); }

    void check(const Case& c) const {
        // Both now and the expectation go through local in the same zone, so a row states a
        // local-clock rule that must hold in every instantiated zone.
        const auto got = next_run(c.trigger, instant(local(zone(), c.now)), zone());
        const std::optional<std::int64_t> want =
            c.expected ? std::optional(local(zone(), *c.expected)) : std::nullopt;
        EXPECT_EQ(got, want) << c.what << " at " << c.now;
    }
};

// 2025-01-15 is a Wednesday.
TEST_P(NextRunInZone, Once) {
    // Only "YYYY-MM-DD HH:MM" with optional ":SS" and one space is read, with nothing before or
    // after it. The run must lie strictly after now, so a time equal to now already counts as
    // past, and an impossible date such as February 30 gives no run.
    const Case cases[] = {
        {"minutes form", once("2030-01-02 03:04"), "2025-01-15 12:00:00", "2030-01-02 03:04:00"},
        {"seconds kept", once("2030-01-02 03:04:05"), "2025-01-15 12:00:00", "2030-01-02 03:04:05"},
        {"T between", once("2030-01-02T03:04"), "2025-01-15 12:00:00", std::nullopt},
        {"past", once("2025-01-15 11:59:59"), "2025-01-15 12:00:00", std::nullopt},
        {"current second", once("2025-01-15 12:00:00"), "2025-01-15 12:00:00", std::nullopt},
        {"next second", once("2025-01-15 12:00:01"), "2025-01-15 12:00:00", "2025-01-15 12:00:01"},
        {"no such date", once("2030-02-30 00:00"), "2025-01-15 12:00:00", std::nullopt},
        {"leap day", once("2028-02-29 00:00"), "2025-01-15 12:00:00", "2028-02-29 00:00:00"},
        {"hour 24", once("2030-01-02 24:00"), "2025-01-15 12:00:00", std::nullopt},
        {"leading blank", once(" 2030-01-02 03:04"), "2025-01-15 12:00:00", std::nullopt},
        {"trailing text", once("2030-01-02 03:04:05x"), "2025-01-15 12:00:00", std::nullopt},
        {"empty", once(""), "2025-01-15 12:00:00", std::nullopt},
    };
    for (const auto& c : cases) check(c);
}

TEST_P(NextRunInZone, Daily) {
    // A daily time equal to now moves a full day on: at 08:00:00 on the 15th, "08:00" next runs on
    // the 16th. Times that parse_hhmm rejects give no run.
    const Case cases[] = {
        {"before", daily("08:00"), "2025-01-15 07:59:59", "2025-01-15 08:00:00"},
        {"at the time", daily("08:00"), "2025-01-15 08:00:00", "2025-01-16 08:00:00"},
        {"short form", daily("8:5"), "2025-01-15 07:00:00", "2025-01-15 08:05:00"},
        {"month end", daily("00:30"), "2025-01-31 23:00:00", "2025-02-01 00:30:00"},
        {"year end", daily("00:00"), "2025-12-31 00:00:00", "2026-01-01 00:00:00"},
        {"unreadable", daily("0800"), "2025-01-15 07:00:00", std::nullopt},
        {"hour 24", daily("24:00"), "2025-01-15 07:00:00", std::nullopt},
    };
    for (const auto& c : cases) check(c);
}

TEST_P(NextRunInZone, Weekly) {
    const std::vector<std::uint8_t> all{1, 2, 3, 4, 5, 6, 7};
    // 2025-01-15 is day 3, and {7} lands on Sunday the 19th. A list holding only days outside 1 to
    // 7 gives no run, and a day whose time equals now moves to the same weekday next week, the
    // 22nd.
    const Case cases[] = {
        {"no days", weekly("08:00", {}), "2025-01-15 07:00:00", std::nullopt},
        {"days out of range", weekly("08:00", {0, 8, 200}), "2025-01-15 07:00:00", std::nullopt},
        {"every day, before", weekly("08:00", all), "2025-01-15 07:00:00", "2025-01-15 08:00:00"},
        {"every day, after", weekly("08:00", all), "2025-01-15 09:00:00", "2025-01-16 08:00:00"},
        {"today, before", weekly("08:00", {3}), "2025-01-15 07:59:59", "2025-01-15 08:00:00"},
        {"today, passed", weekly("08:00", {3}), "2025-01-15 08:00:00", "2025-01-22 08:00:00"},
        {"later this week", weekly("08:00", {1, 5}), "2025-01-15 09:00:00", "2025-01-17 08:00:00"},
        {"sunday", weekly("23:59", {7, 7}), "2025-01-15 09:00:00", "2025-01-19 23:59:00"},
        {"unreadable time", weekly("8", {3}), "2025-01-15 07:00:00", std::nullopt},
    };
    for (const auto& c : cases) check(c);
}

TEST_P(NextRunInZone, Monthly) {
    // A day the month lacks is skipped rather than clamped: the 31st seen from April lands on May
    // 31, and the 29th in February 2025 on March 29, while 2024 keeps February 29. The earliest
    // listed day wins in any list order.
    const Case cases[] = {
        {"31st from a 30-day month", monthly("08:00", {31}), "2025-04-01 00:00:00", "2025-05-31 08:00:00"},
        {"31st skips February", monthly("08:00", {31}), "2025-02-01 00:00:00", "2025-03-31 08:00:00"},
        {"29th in a common year", monthly("08:00", {29}), "2025-02-01 00:00:00", "2025-03-29 08:00:00"},
        {"29th in a leap year", monthly("08:00", {29}), "2024-02-01 00:00:00", "2024-02-29 08:00:00"},
        {"today passed", monthly("08:00", {15, 1}), "2025-01-15 09:00:00", "2025-02-01 08:00:00"},
        {"today ahead", monthly("08:00", {15, 1}), "2025-01-15 07:00:00", "2025-01-15 08:00:00"},
        {"year end", monthly("08:00", {1}), "2025-12-02 00:00:00", "2026-01-01 08:00:00"},
        {"day 0", monthly("08:00", {0}), "2025-01-15 07:00:00", std::nullopt},
        {"day 32", monthly("08:00", {32}), "2025-01-15 07:00:00", std::nullopt},
        {"no days", monthly("08:00", {}), "2025-01-15 07:00:00", std::nullopt},
        {"unreadable time", monthly("08:60", {15}), "2025-01-15 07:00:00", std::nullopt},
    };
    for (const auto& c : cases) check(c);
}

// A task on the 31st runs on after each of its runs: the next 31st lies up to 61 days ahead.
TEST_P(NextRunInZone, MonthlyOnThe31stFollowsEveryLongMonth) {
    // Each row starts an hour after a run on the 31st; after Jan 31 the search must pass all of
    // February and reach March 31, 59 calendar days later, or 60 in the leap year 2024.
    const Case cases[] = {
        {"after Jan 31", monthly("08:00", {31}), "2025-01-31 09:00:00", "2025-03-31 08:00:00"},
        {"after Jan 31, leap year", monthly("08:00", {31}), "2024-01-31 09:00:00", "2024-03-31 08:00:00"},
        {"after Mar 31", monthly("08:00", {31}), "2025-03-31 09:00:00", "2025-05-31 08:00:00"},
        {"after May 31", monthly("08:00", {31}), "2025-05-31 09:00:00", "2025-07-31 08:00:00"},
        {"after Jul 31", monthly("08:00", {31}), "2025-07-31 09:00:00", "2025-08-31 08:00:00"},
        {"after Aug 31", monthly("08:00", {31}), "2025-08-31 09:00:00", "2025-10-31 08:00:00"},
        {"after Oct 31", monthly("08:00", {31}), "2025-10-31 09:00:00", "2025-12-31 08:00:00"},
        {"after Dec 31", monthly("08:00", {31}), "2025-12-31 09:00:00", "2026-01-31 08:00:00"},
    };
    for (const auto& c : cases) check(c);
}

TEST_P(NextRunInZone, ComparesWithTheFractionOfNow) {
    // Now is not rounded to its second: 1 ms before 08:00 still runs at 08:00 today, while 500 ms
    // past it already counts as past and moves to tomorrow, at8 + 86400.
    const auto at8 = local(zone(), "2025-01-15 08:00:00");
    EXPECT_EQ(next_run(daily("08:00"), Instant{seconds{at8}} - milliseconds{1}, zone()), at8);
    EXPECT_EQ(next_run(daily("08:00"), Instant{seconds{at8}} + milliseconds{500}, zone()), at8 + 86400);
    // A boot trigger without delay answers with now cut down to its whole second: 999 ms past at8
    // still gives at8.
    EXPECT_EQ(next_run(Trigger{Trigger::Boot{0}}, Instant{seconds{at8}} + milliseconds{999}, zone()), at8);
}

INSTANTIATE_TEST_SUITE_P(Zones, NextRunInZone, ::testing::Values("Asia/Shanghai", "UTC", "Europe/Berlin"),
                         [](const auto& info) {
                             // Test names allow no '/', so "Europe/Berlin" becomes
                             // "Europe_Berlin".
                             std::string name = info.param;
                             for (char& c : name) if (c == '/') c = '_';
                             return name;
                         });

TEST(NextRun, IntervalDelaysAndConditions) {
    const auto& zone = *find_zone("UTC");
    const Instant now = instant(1'000'000);
    const Trigger condition{Trigger::Condition{{ConditionSpec::Disk{"C:", 90}}, 10, 300}};
    // Interval 0 still moves ahead one second (now + 1, or base 1000 + 1). after is base plus the
    // interval even when that lies long before now (10 gives 70), and nullopt when the sum would
    // pass INT64_MAX. Boot and login give now plus their delay and nothing after a base; a
    // condition trigger never yields a time.
    const struct {
        std::string what;
        Trigger trigger;
        std::optional<std::int64_t> base;
        std::optional<std::int64_t> first, after;
    } cases[] = {
        {"interval 0 with base", {Trigger::Interval{0}}, 1000, 1'000'001, 1001},
        {"interval 60 without base", {Trigger::Interval{60}}, std::nullopt, 1'000'060, 1'000'060},
        {"interval from an old base", {Trigger::Interval{60}}, 10, 1'000'060, 70},
        {"interval at the end of time", {Trigger::Interval{60}}, INT64_MAX - 10, 1'000'060, std::nullopt},
        {"boot at once", {Trigger::Boot{0}}, 5, 1'000'000, std::nullopt},
        {"boot later", {Trigger::Boot{30}}, std::nullopt, 1'000'030, std::nullopt},
        {"login", {Trigger::Login{4294967295u}}, std::nullopt, 1'000'000 + 4294967295LL, std::nullopt},
        {"condition", condition, 5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_run(c.trigger, now, zone), c.first) << c.what;
        EXPECT_EQ(next_run_after(c.trigger, now, c.base, zone), c.after) << c.what;
    }
}

TEST(NextRun, OnceIgnoresTheBase) {
    const auto& zone = *find_zone("UTC");
    const Trigger t = once("2030-01-02 03:04");
    EXPECT_EQ(next_run_after(t, instant(0), 5, zone), next_run(t, instant(0), zone));
}

// Clock changes in Berlin: 2025-03-30 02:00 CET -> 03:00 CEST, 2025-10-26 03:00 CEST -> 02:00 CET.
// A skipped wall time runs the same distance after the gap's start; a repeated one runs once,
// at its first occurrence.
TEST(NextRun, ClockChangeDaysInBerlin) {
    // CET is UTC+1 and CEST is UTC+2. The gap starts at 01:00 UTC, so a skipped 02:30 runs at
    // 01:30 UTC (03:30 CEST), even when now is already 01:10 UTC, past 02:30 on the local clock.
    // The repeated 02:30 on 2025-10-26 runs at 00:30 UTC, and its second occurrence at 01:30 UTC
    // is not used.
    const auto& berlin = *find_zone("Europe/Berlin");
    const struct {
        std::string what;
        Trigger trigger;
        std::string now_utc;
        std::string expected_utc;
    } cases[] = {
        {"daily in the gap", daily("02:30"), "2025-03-29 23:00:00", "2025-03-30 01:30:00"},
        {"daily in the gap, from the day before", daily("02:30"), "2025-03-29 11:00:00", "2025-03-30 01:30:00"},
        {"daily at the gap's start", daily("02:00"), "2025-03-29 23:00:00", "2025-03-30 01:00:00"},
        {"daily after the gap, before its shifted time", daily("02:30"), "2025-03-30 01:10:00", "2025-03-30 01:30:00"},
        {"daily after the shifted time", daily("02:30"), "2025-03-30 01:30:00", "2025-03-31 00:30:00"},
        {"weekly in the gap", weekly("02:30", {7}), "2025-03-26 12:00:00", "2025-03-30 01:30:00"},
        {"monthly in the gap", monthly("02:30", {30}), "2025-03-01 12:00:00", "2025-03-30 01:30:00"},
        {"once in the gap", once("2025-03-30 02:30"), "2025-03-01 12:00:00", "2025-03-30 01:30:00"},
        {"once in the gap, seconds", once("2025-03-30 02:59:59"), "2025-03-01 12:00:00", "2025-03-30 01:59:59"},
        {"daily twice: first occurrence", daily("02:30"), "2025-10-25 23:00:00", "2025-10-26 00:30:00"},
        {"daily twice: once only", daily("02:30"), "2025-10-26 00:30:00", "2025-10-27 01:30:00"},
        {"daily twice: during the second", daily("02:30"), "2025-10-26 01:15:00", "2025-10-27 01:30:00"},
        {"weekly twice", weekly("02:30", {7}), "2025-10-22 12:00:00", "2025-10-26 00:30:00"},
        {"monthly twice", monthly("02:30", {26}), "2025-10-01 12:00:00", "2025-10-26 00:30:00"},
        {"once twice", once("2025-10-26 02:30:00"), "2025-10-01 12:00:00", "2025-10-26 00:30:00"},
        {"daily after the change", daily("03:00"), "2025-10-26 00:30:00", "2025-10-26 02:00:00"},
        // Past the zone file's listed changes (2037), its footer's rule goes on.
        {"daily in summer 2038", daily("08:00"), "2038-06-29 12:00:00", "2038-06-30 06:00:00"},
        {"daily in the gap of 2038", daily("02:30"), "2038-03-27 12:00:00", "2038-03-28 01:30:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_run(c.trigger, instant(wall(c.now_utc)), berlin), wall(c.expected_utc)) << c.what;
    }
}

TEST(RescheduledRun, FollowsTheRunOrFallsBackToNow) {
    const auto& zone = *find_zone("UTC");
    const std::int64_t now = wall("2025-01-15 12:00:00");
    const std::optional<std::int64_t> none;
    const Trigger every_minute{Trigger::Interval{60}};
    // With the flag false and a last run given, the interval follows that run while it is still
    // ahead (now - 10 gives now + 50) and falls back to now + 60 once it is long past (now -
    // 7200). With no last run it also counts from now.
    EXPECT_EQ(rescheduled_run(every_minute, instant(now), false, now - 7200, none, zone), now + 60);
    EXPECT_EQ(rescheduled_run(every_minute, instant(now), false, now - 10, none, zone), now + 50);
    EXPECT_EQ(rescheduled_run(every_minute, instant(now), false, none, none, zone), now + 60);
    // With the flag true the last run is not followed: now - 10 still gives now + 60.
    EXPECT_EQ(rescheduled_run(every_minute, instant(now), true, now - 10, none, zone), now + 60);
    // A start or logon task has run for this start: nothing follows until the next.
    EXPECT_EQ(rescheduled_run(Trigger{Trigger::Boot{0}}, instant(now), false, now - 10, none, zone), none);
    EXPECT_EQ(rescheduled_run(Trigger{Trigger::Boot{3}}, instant(now), true, now, none, zone), none);
    EXPECT_EQ(rescheduled_run(Trigger{Trigger::Login{30}}, instant(now), true, none, none, zone), none);
    // Run by hand before its delay is up, it keeps the start run still to come; no other kind keeps one.
    EXPECT_EQ(rescheduled_run(Trigger{Trigger::Login{30}}, instant(now), true, none, now + 20, zone), now + 20);
    // A pending now + 20 is dropped for an interval, which counts from now instead.
    EXPECT_EQ(rescheduled_run(every_minute, instant(now), true, none, now + 20, zone), now + 60);
    EXPECT_EQ(rescheduled_run(daily("08:00"), instant(now), false, now - 10, none, zone), wall("2025-01-16 08:00:00"));
    // A once time already past gives none; one still ahead keeps its own time, here 13:00, which
    // is now + 3600.
    EXPECT_EQ(rescheduled_run(once("2025-01-15 11:00"), instant(now), false, now - 10, none, zone), none);
    EXPECT_EQ(rescheduled_run(once("2025-01-15 13:00"), instant(now), true, now, none, zone), now + 3600);
    const Trigger condition{Trigger::Condition{{ConditionSpec::File{"x", FileEvent::Appear}}, 0, 0}};
    // A condition trigger returns none even with the flag set and a pending run.
    EXPECT_EQ(rescheduled_run(condition, instant(now), true, now, now + 20, zone), none);
}

}  // namespace
}  // namespace tarvelin
