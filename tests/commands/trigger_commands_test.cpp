/*
 * Covers the commands that work on triggers, actions, conditions and watchdog pauses without
 * running a task. save() stores a boot-triggered task, with or without a watchdog part, under a
 * chosen kind. listed() fetches that task's row from task_list, so a test can compare a whole row
 * before and after a command. The preview test reads the real clock through now_s() and brackets
 * the call with one reading before and one after.
 */
#include <chrono>
#include <fstream>
#include <string>

#include "clock/format_ts.hpp"
#include "command_fixture.hpp"
#include "clock/clock.hpp"

namespace tarvelin::testing {
namespace {

using nlohmann::json;

// Seconds since the epoch from the real clock, not from the fixture clock.
std::int64_t now_s() { return unix_now(*real_clock()); }

class TriggerCommands : public CommandTest {
protected:
    void save(const std::string& id, bool watchdog, const char* kind) {
        json task = {{"id", id},
                     {"name", id},
                     {"enabled", true},
                     {"trigger", {{"kind", "boot"}, {"delay_seconds", 0}}},
                     {"action", {{"kind", "open"}, {"target", "x"}}}};
        if (watchdog)
            task["watchdog"] = {{"processName", "p"}, {"exePath", "/bin/p"}, {"restartCount", 3}, {"lastPid", 77}};
        ok("task_save", {{"task", task}, {"kind", kind}});
    }
    json listed(const std::string& id) {
        for (const auto& row : ok("task_list"))
            if (row["id"] == id) return json::parse(row.dump());
        return nullptr;
    }
};

TEST_F(TriggerCommands, PreviewAnswersTheLocalTimeTextOrNull) {
    // A condition trigger has no time of its own, so the preview is null.
    EXPECT_EQ(ok("task_preview_next",
                 {{"trigger",
                   {{"kind", "condition"},
                    {"condition", {{"ctype", "process"}, {"name", "x"}, {"state", "gone"}}},
                    {"duration_sec", 0},
                    {"cooldown_sec", 0}}}}),
              nullptr);
    // A one-off time in the past gives null, and so does one that does not parse.
    EXPECT_EQ(ok("task_preview_next", {{"trigger", {{"kind", "once"}, {"at", "2001-01-01 00:00"}}}}), nullptr);
    EXPECT_EQ(ok("task_preview_next", {{"trigger", {{"kind", "once"}, {"at", "soon"}}}}), nullptr);

    const auto before = now_s();
    const auto text = ok("task_preview_next", {{"trigger", {{"kind", "login"}, {"delay_seconds", 90}}}});
    const auto after = now_s();
    ASSERT_TRUE(text.is_string());
    // A second boundary can fall between the two readings, so the text may match either one plus
    // the 90-second delay.
    EXPECT_TRUE(text == format_ts(before + 90) || text == format_ts(after + 90)) << text;
}

TEST_F(TriggerCommands, SummariesOfUnsavedTriggersAndActions) {
    // 120 seconds is summarised in minutes.
    EXPECT_EQ(ok("trigger_describe", {{"trigger", {{"kind", "interval"}, {"seconds", 120}}}}), "每 2 分钟");
    EXPECT_EQ(ok("action_describe", {{"action", {{"kind", "open"}, {"target", "https://a.invalid"}}}}),
              "打开 https://a.invalid");
    // A missing field is reported by argument parsing, which names the argument, the command and
    // the field.
    EXPECT_EQ(error("action_describe", {{"action", {{"kind", "open"}}}}),
              "invalid args `action` for command `action_describe`: missing field `target`");
}

TEST_F(TriggerCommands, PauseRefusesUnknownIdsAndTasksWithoutAWatchdogPart) {
    save("plain", false, "task");
    const auto before = listed("plain");
    EXPECT_EQ(error("watchdog_pause", {{"id", "nobody"}, {"minutes", 30}}), "任务不存在");
    EXPECT_EQ(error("watchdog_pause", {{"id", "plain"}, {"minutes", 30}}), "不是守护任务");
    // Neither refusal changes the row or adds a new one.
    EXPECT_EQ(listed("plain"), before);
    EXPECT_EQ(ok("task_list").size(), 1u);
}

TEST_F(TriggerCommands, PauseStoresTheEndAndKeepsEverythingElse) {
    save("w", true, "watchdog");
    const auto before = listed("w");
    EXPECT_EQ(ok("watchdog_pause", {{"id", "w"}, {"minutes", 30}}), nullptr);
    auto after = listed("w");
    // 30 minutes is stored as an absolute end: the fixture's now plus 1800 seconds.
    EXPECT_EQ(after["watchdog"]["pausedUntil"], clock_now() + 1800);
    // Clearing the new field lets the rest of the row be compared with the earlier one, which
    // shows nothing else moved.
    after["watchdog"]["pausedUntil"] = nullptr;
    EXPECT_EQ(after, before);

    // Zero minutes stores now itself, not null.
    ok("watchdog_pause", {{"id", "w"}, {"minutes", 0}});
    EXPECT_EQ(listed("w")["watchdog"]["pausedUntil"], clock_now());
}

// Minutes times 60 is worked out in 64 bits: past 71,582,788 minutes a 32-bit product wraps
// round to a pause of seconds.
TEST_F(TriggerCommands, PauseStoresTheLongestPausesExactly) {
    save("w", true, "watchdog");
    // 71,582,788 × 60 = 4,294,967,280 is just under 2^32, and 71,582,789 × 60 = 4,294,967,340 is
    // just over it; the last value is the largest unsigned 32-bit count.
    for (const std::int64_t minutes : {71'582'788LL, 71'582'789LL, 4'294'967'295LL}) {
        ok("watchdog_pause", {{"id", "w"}, {"minutes", minutes}});
        EXPECT_EQ(listed("w")["watchdog"]["pausedUntil"], clock_now() + minutes * 60) << minutes;
    }
}

TEST_F(TriggerCommands, PauseRewritesATaskRowWithAWatchdogPartAsAWatchdogRow) {
    // The task is saved with a watchdog part but kind task; pausing it turns the row into a
    // watchdog row.
    save("t", true, "task");
    ok("watchdog_pause", {{"id", "t"}, {"minutes", 5}});
    EXPECT_EQ(listed("t")["kind"], "watchdog");
}

TEST_F(TriggerCommands, ConditionTestAnswersABoolean) {
    const auto file = dir / "present.txt";
    std::ofstream(file) << "x";
    // Each case gives a condition and whether it holds now: the existing file has appeared, the
    // absent one has not, a name no process uses is gone, and a target without a port is not up.
    const struct {
        json condition;
        bool holds;
    } cases[] = {
        {{{"ctype", "file"}, {"path", file.string()}, {"state", "appear"}}, true},
        {{{"ctype", "file"}, {"path", (dir / "absent").string()}, {"state", "appear"}}, false},
        {{{"ctype", "process"}, {"name", "no-such-process-tarvelin.exe"}, {"state", "gone"}}, true},
        {{{"ctype", "network"}, {"target", "not a target"}, {"state", "up"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ok("condition_test", {{"condition", c.condition}}), c.holds) << c.condition;
}

}  // namespace
}  // namespace tarvelin::testing
