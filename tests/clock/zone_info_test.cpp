/*
 * Checks zone_info for instants and wall times after the last change a zone's file lists, where
 * offsets must keep following the zone's recurring rule. Two helpers use date::parse to read
 * "YYYY-MM-DD HH:MM" text, either as a UTC instant or as a zone-free local wall time. The tests
 * then compare the offset found, or the local_info result kind and its first offset, against a
 * table.
 */
#include "clock/zone_info.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "clock/local_zone.hpp"

namespace tarvelin {
namespace {

using std::chrono::seconds;

// The text is read as UTC, so each offset below is the one in force at that absolute instant.
date::sys_seconds utc(const std::string& text) {
    date::sys_seconds t;
    std::istringstream in(text);
    in >> date::parse("%Y-%m-%d %H:%M", t);
    return t;
}

// Same format, but read as a wall time with no zone attached, so zone_info must decide whether it
// is unique, ambiguous or nonexistent.
date::local_seconds wall(const std::string& text) {
    date::local_seconds t;
    std::istringstream in(text);
    in >> date::parse("%Y-%m-%d %H:%M", t);
    return t;
}

TEST(ZoneInfo, OffsetsGoOnPastTheListedChanges) {
    const struct {
        const char* zone;
        const char* instant;
        int offset_minutes;
    } cases[] = {
        {"Europe/Berlin", "2025-07-01 10:00", 120},
        {"Europe/Berlin", "2037-12-01 10:00", 60},
        {"Europe/Berlin", "2038-03-28 00:59", 60},
        {"Europe/Berlin", "2038-03-28 01:00", 120},
        {"Europe/Berlin", "2038-07-01 10:00", 120},
        {"Europe/Berlin", "2038-10-31 01:00", 60},
        {"Europe/Berlin", "2250-07-01 10:00", 120},
        {"Australia/Sydney", "2038-01-15 00:00", 660},
        {"Australia/Sydney", "2038-07-01 00:00", 600},
        {"Australia/Sydney", "2039-01-15 00:00", 660},
        {"Australia/Lord_Howe", "2038-07-01 00:00", 630},
        {"Australia/Lord_Howe", "2039-01-15 00:00", 660},
        {"Asia/Shanghai", "2040-07-01 00:00", 480},
        {"Etc/UTC", "2040-07-01 00:00", 0},
    };
    for (const auto& c : cases) {
        const auto* zone = find_zone(c.zone);
        ASSERT_NE(zone, nullptr) << c.zone;
        // Offsets are listed in minutes and scaled to seconds for the comparison; Lord Howe's 630
        // becomes 37800 s, a half-hour step from Sydney's 600.
        EXPECT_EQ(zone_info(*zone, utc(c.instant)).offset, seconds{c.offset_minutes * 60}) << c.zone << " " << c.instant;
    }
}

TEST(ZoneInfo, WallTimesPastTheListedChangesResolveByTheRule) {
    const auto& berlin = *find_zone("Europe/Berlin");
    const struct {
        const char* wall;
        int result;
        int first_offset_minutes;
    } cases[] = {
        {"2037-10-25 02:30", date::local_info::ambiguous, 120},  // the last listed change
        {"2038-03-28 02:30", date::local_info::nonexistent, 60},
        {"2038-06-30 08:00", date::local_info::unique, 120},
        {"2038-10-31 02:30", date::local_info::ambiguous, 120},
        {"2038-12-01 08:00", date::local_info::unique, 60},
    };
    // For an ambiguous wall time, first holds the earlier, summer offset (120). For a nonexistent
    // one, it holds the offset in force before the gap (60).
    for (const auto& c : cases) {
        const auto info = zone_info(berlin, wall(c.wall));
        EXPECT_EQ(info.result, c.result) << c.wall;
        EXPECT_EQ(info.first.offset, seconds{c.first_offset_minutes * 60}) << c.wall;
    }
}

}  // namespace
}  // namespace tarvelin
