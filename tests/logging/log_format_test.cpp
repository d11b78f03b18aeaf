/*
 * Checks the exact text of a log line, the daily log file name and the level filter built from a
 * directive string. format_log_line turns a LogTime, level, target and message into one line.
 * utc_day_of reduces a time to a day, and log_file_name names the file for that day.
 * parse_log_filter and log_filter_from_env turn a spec into a LogFilter, and its allows method
 * decides for each target and level whether a line passes.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "logging/log_filter.hpp"
#include "logging/log_format.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono;

// Builds a LogTime from microseconds since the Unix epoch, cast to the system clock's tick; a
// negative count lands before the epoch, which the 1969 case relies on.
LogTime at_micros(std::int64_t micros) { return LogTime{duration_cast<system_clock::duration>(microseconds{micros})}; }

// 2025-03-01T12:00:00Z
constexpr std::int64_t kNoonMarch1 = 1740830400;

TEST(LogLineFormat, MatchesTheFileLineExactly) {
    // 123456 microseconds past the second fills every digit of the six-digit fraction.
    const LogTime t = at_micros(kNoonMarch1 * 1000000 + 123456);
    // The expected text is the time, two spaces, the level, the target, a colon and a space, the
    // message and a newline; non-ASCII message bytes are expected to come out unchanged.
    EXPECT_EQ(format_log_line(t, LogLevel::Info, "tarvelin_lib", "Tarvelin 启动完成"),
              "2025-03-01T12:00:00.123456Z  INFO tarvelin_lib: Tarvelin 启动完成\n");
    EXPECT_EQ(format_log_line(t, LogLevel::Warn, "tarvelin_lib::scheduler", "调度 tick 异常：x"),
              "2025-03-01T12:00:00.123456Z  WARN tarvelin_lib::scheduler: 调度 tick 异常：x\n");
}

TEST(LogLineFormat, TruncatesToMicrosecondsAndPadsEveryField) {
    // 2025-01-02T03:04:05.000007999Z: the nanoseconds past the microsecond are cut, not rounded.
    const LogTime t{duration_cast<system_clock::duration>(nanoseconds{(1735787045LL * 1000000 + 7) * 1000 + 999})};
    // 7 microseconds prints zero-padded as 000007, and the 999 extra nanoseconds do not push it to
    // 000008.
    EXPECT_EQ(format_log_line(t, LogLevel::Info, "t", "m"), "2025-01-02T03:04:05.000007Z  INFO t: m\n");
}

TEST(LogFileName, UsesTheUtcDate) {
    // The file name is tarvelin.log. followed by the UTC date as YYYY-MM-DD.
    EXPECT_EQ(log_file_name(utc_day_of(at_micros(kNoonMarch1 * 1000000))), "tarvelin.log.2025-03-01");
    // The last microsecond of a day still belongs to it.
    EXPECT_EQ(log_file_name(utc_day_of(at_micros(kNoonMarch1 * 1000000 + 12LL * 3600 * 1000000 - 1))),
              "tarvelin.log.2025-03-01");
    // One microsecond before the epoch belongs to the previous UTC day, so the day must be found
    // by flooring, not by truncating toward zero.
    EXPECT_EQ(log_file_name(utc_day_of(at_micros(-1))), "tarvelin.log.1969-12-31");
}

// One row of the directive table: the spec, the target and level asked about, and whether allows
// should let it through.
struct FilterCase {
    const char* spec;
    const char* target;
    LogLevel level;
    bool passes;
};

TEST(LogFilterDirectives, LongestMatchingTargetDecides) {
    // The rows show these rules. A bare level sets the default. target=level overrides it for that
    // module and its submodules, so scheduler=info reaches scheduler::due. Level names ignore
    // case, off blocks everything, spaces after commas are allowed and the order of directives
    // does not matter. Of two bare levels, the later one rules, so info,,warn denies Info.
    const FilterCase cases[] = {
        {"warn", "tarvelin_lib", LogLevel::Info, false},
        {"warn", "tarvelin_lib::scheduler", LogLevel::Warn, true},
        {"info", "tarvelin_lib", LogLevel::Info, true},
        {"WARN", "tarvelin_lib", LogLevel::Info, false},
        {"error", "tarvelin_lib", LogLevel::Warn, false},
        {"off", "tarvelin_lib", LogLevel::Warn, false},
        {"warn,tarvelin_lib::scheduler=info", "tarvelin_lib::scheduler", LogLevel::Info, true},
        {"warn,tarvelin_lib::scheduler=info", "tarvelin_lib::scheduler::due", LogLevel::Info, true},
        {"warn,tarvelin_lib::scheduler=info", "tarvelin_lib", LogLevel::Info, false},
        {"tarvelin_lib::scheduler=info, warn", "tarvelin_lib::watchdog", LogLevel::Info, false},
        {"info,tarvelin_lib::watchdog=off", "tarvelin_lib::watchdog", LogLevel::Warn, false},
        // A target matches whole module names only.
        {"warn,tarvelin_lib::sched=info", "tarvelin_lib::scheduler", LogLevel::Info, false},
        // Only targets named by a directive pass when no level stands alone.
        {"tarvelin_lib::watchdog=info", "tarvelin_lib::scheduler", LogLevel::Warn, false},
        {"info,,warn", "tarvelin_lib", LogLevel::Info, false},
    };
    for (const auto& c : cases) {
        const auto filter = parse_log_filter(c.spec);
        // ASSERT leaves the whole test on the first spec that fails to parse, so allows is never
        // called on an empty result.
        ASSERT_TRUE(filter) << c.spec;
        EXPECT_EQ(filter->allows(c.target, c.level), c.passes) << c.spec << " / " << c.target;
    }
}

TEST(LogFilterDirectives, AbsentEmptyOrInvalidValueMeansInfo) {
    // Each value here must give the same filter as an absent variable, one that lets Info through
    // everywhere. They cover blank specs, an unknown level word, one bad part beside a good one, a
    // missing target or level, a space inside a target, a target ending in :: and a byte that is
    // not valid UTF-8.
    const char* values[] = {nullptr, "", " , ", "verbose", "warn,loud", "=warn", "tarvelin_lib=", "a b=warn",
                            "tarvelin_lib::=warn", "warn\xff"};
    for (const char* value : values) {
        const LogFilter filter = log_filter_from_env(value);
        EXPECT_TRUE(filter.allows("tarvelin_lib", LogLevel::Info)) << (value ? value : "(absent)");
        EXPECT_TRUE(filter.allows("tarvelin_lib::watchdog", LogLevel::Warn)) << (value ? value : "(absent)");
    }
    // A valid value does take effect: warn denies Info, so the passes above come from the
    // fallback.
    EXPECT_FALSE(log_filter_from_env("warn").allows("tarvelin_lib", LogLevel::Info));
}

}  // namespace
}  // namespace tarvelin
