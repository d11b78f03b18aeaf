/*
 * Exercises the task commands (list, save, delete, toggle and run-now) against the fixture's
 * database, and reads rows directly through RawSql to check columns the commands do not show.
 * make_task builds an enabled hourly "open" task with small fixed createdAt and nextRunAt values,
 * and with_watchdog adds a watchdog part, so tests can tell sent values from values computed from
 * the fixture clock. Rows are also changed behind the commands with exec or the db_ helpers to set
 * up states that a command alone would not reach. The run-now test polls the recording app for the
 * tasks-changed event because the run happens in the background.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "command_fixture.hpp"
#include "support/raw_sql.hpp"
#include "trigger/next_run.hpp"

namespace tarvelin::testing {
namespace {

using nlohmann::json;

// The trigger repeats every 3600 seconds, so a computed next run is clock_now() + 3600; createdAt
// 7 and nextRunAt 5 are sent values that can be told apart from computed ones.
json make_task(const std::string& id, bool enabled = true) {
    return {{"id", id},
            {"name", "任务 " + id},
            {"enabled", enabled},
            {"trigger", {{"kind", "interval"}, {"seconds", 3600}}},
            {"action", {{"kind", "open"}, {"target", "https://example.invalid/"}}},
            {"createdAt", 7},
            {"nextRunAt", 5}};
}

json with_watchdog(json task) {
    // restartCount 2 and lastPid 42 let the toggle tests see which watchdog fields get reset.
    task["watchdog"] = {{"processName", "p.exe"}, {"exePath", "/bin/p"}, {"restartCount", 2}, {"lastPid", 42}};
    return task;
}

class TaskCommands : public CommandTest {
protected:
    // Returns the type column of one row, or an empty string when no row has this id; the id is
    // pasted into the SQL as it is.
    std::string row_type(const std::string& id) {
        const auto types = raw.texts("SELECT type FROM tasks WHERE id = '" + id + "'");
        return types.empty() ? std::string() : types[0];
    }
    // -1 stands for a query that yields no number.
    std::int64_t count(const std::string& sql) { return raw.number(sql).value_or(-1); }
    void exec(const std::string& sql) { EXPECT_TRUE(raw.exec(sql).ok()); }

    // Opens the database in the fixture's directory for direct SQL alongside the commands.
    RawSql raw{dir.path()};
};

TEST_F(TaskCommands, ListRowsAreTheTaskKeysThenKindAndSummaries) {
    // An empty table lists as an empty array, not as null.
    EXPECT_EQ(ok("task_list"), json::array());
    ok("task_save", {{"task", make_task("a")}});
    const auto list = ok("task_list");
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    // Keys are collected in iteration order, so the comparison checks their order as well as their
    // names.
    for (const auto& [key, value] : list[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "trigger", "action", "retryCount",
                                              "retryDelaySec", "timeoutSec", "alertOnFail", "dependsOn", "onFailure",
                                              "watchdog", "nextRunAt", "lastRunAt", "lastStatus", "createdAt",
                                              "updatedAt", "kind", "triggerSummary", "actionSummary"}));
    // kind comes from the row type; the summaries are built from the trigger and the action, with
    // 3600 seconds giving the hour text.
    EXPECT_EQ(list[0]["kind"], "task");
    EXPECT_EQ(list[0]["triggerSummary"], "每 1 小时");
    EXPECT_EQ(list[0]["actionSummary"], "打开 https://example.invalid/");
}

TEST_F(TaskCommands, ListIsOrderedByCreationThenIdAndShowsTheCurrentColumns) {
    // Saved in the order c, b, a; created_at is then rewritten so that c is oldest and a and b tie
    // at 20.
    for (const char* id : {"c", "b", "a"}) ok("task_save", {{"task", make_task(id)}});
    exec("UPDATE tasks SET created_at = 10 WHERE id = 'c'; UPDATE tasks SET created_at = 20 WHERE id IN ('a', 'b');");
    // These go through the db helpers rather than task_save, so the listing must reflect columns
    // changed behind the task's own JSON; afterwards b lists nextRunAt as null even though it was
    // saved enabled.
    ASSERT_TRUE(db_set_last_run(db(), "b", 1234, "running").ok());
    ASSERT_TRUE(db_set_enabled(db(), "a", false).ok());
    const auto list = ok("task_list");
    ASSERT_EQ(list.size(), 3u);
    // The tie at 20 between a and b is broken by id, which puts a before b.
    EXPECT_EQ(list[0]["id"], "c");
    EXPECT_EQ(list[1]["id"], "a");
    EXPECT_EQ(list[2]["id"], "b");
    EXPECT_EQ(list[1]["enabled"], false);
    EXPECT_EQ(list[2]["lastStatus"], "running");
    EXPECT_EQ(list[2]["lastRunAt"], 1234);
    EXPECT_EQ(list[2]["nextRunAt"], nullptr);
}

TEST_F(TaskCommands, ListFailsWholeOnOneUnreadableRow) {
    ok("task_save", {{"task", make_task("a")}});
    // This row's task_json is cut short. Listing must fail as a whole with the JSON parser's
    // position message instead of skipping the row.
    exec("INSERT INTO tasks (id, name, enabled, type, task_json, created_at, updated_at) "
         "VALUES ('z', 'z', 1, 'task', '{\"id\":', 0, 0);");
    EXPECT_NE(error("task_list").find("at line 1 column"), std::string::npos);
}

TEST_F(TaskCommands, SaveOfANewTaskStampsBothTimesAndComputesTheNextRun) {
    // A disabled new task gets no next run, and both timestamps become the fixture clock's now,
    // replacing the sent createdAt 7.
    const auto saved = ok("task_save", {{"task", make_task("a", false)}});
    EXPECT_EQ(saved["nextRunAt"], nullptr);
    EXPECT_EQ(saved["createdAt"], clock_now());
    EXPECT_EQ(saved["updatedAt"], clock_now());

    const auto enabled = ok("task_save", {{"task", make_task("b")}});
    // Both tasks are created at the same now, so the tie on id puts b at index 1.
    EXPECT_EQ(enabled["nextRunAt"], clock_now() + 3600);
    EXPECT_EQ(ok("task_list")[1]["nextRunAt"], clock_now() + 3600);
}

TEST_F(TaskCommands, SaveOfAnExistingTaskKeepsTheSentCreationTimeAndTheColumn) {
    const auto first = ok("task_save", {{"task", make_task("a")}});
    // The column is moved to 99 behind the command to see whether a later save touches it.
    exec("UPDATE tasks SET created_at = 99 WHERE id = 'a';");
    auto edited = make_task("a");
    edited["name"] = "改名";
    const auto saved = ok("task_save", {{"task", edited}});
    // The answer and the listing keep the sent createdAt 7 while the column stays at 99, so the
    // two are kept apart.
    EXPECT_EQ(saved["createdAt"], 7);
    EXPECT_EQ(saved["name"], "改名");
    EXPECT_EQ(count("SELECT created_at FROM tasks WHERE id = 'a'"), 99);
    const auto listed = ok("task_list")[0];
    EXPECT_EQ(listed["createdAt"], 7);
    EXPECT_EQ(listed["name"], "改名");
}

TEST_F(TaskCommands, SaveChoosesTheRowTypeAndComputesNextRunOnlyForEnabledTasks) {
    // Each case holds the task, the kind argument (null means none is sent), the expected type
    // column, and whether nextRunAt comes back as a number.
    const struct {
        json task;
        json kind;
        std::string type;
        bool next;
    } cases[] = {
        {make_task("a"), nullptr, "task", true},
        {with_watchdog(make_task("b")), nullptr, "watchdog", false},
        {with_watchdog(make_task("c")), "task", "task", true},
        {make_task("d"), "watchdog", "watchdog", false},
        {make_task("e"), "anything", "anything", false},
    };
    // Without kind, the type follows the watchdog part. An explicit kind wins and is stored as
    // given, even an unknown one, and only rows of type task get a next run.
    for (const auto& c : cases) {
        json args = {{"task", c.task}};
        if (!c.kind.is_null()) args["kind"] = c.kind;
        const auto saved = ok("task_save", args);
        const std::string id = c.task["id"];
        EXPECT_EQ(row_type(id), c.type) << id;
        EXPECT_EQ(saved["nextRunAt"].is_number(), c.next) << id;
    }
}

TEST_F(TaskCommands, DeleteRemovesTheRowAndItsConditionStateButNotItsRecords) {
    ok("task_save", {{"task", make_task("a")}});
    ok("task_save", {{"task", make_task("b")}});
    // Condition state and a log record for a are written straight to the database.
    ASSERT_TRUE(db_upsert_cond_state(db(), "a", 1, 2, std::string("sig")).ok());
    ASSERT_TRUE(db_insert_log(db(), "a", "任务 a", 1, "success", "", 0, 2).ok());
    EXPECT_EQ(ok("task_delete", {{"id", "a"}}), nullptr);
    // Deleting an id that has no row still succeeds with null.
    EXPECT_EQ(ok("task_delete", {{"id", "nobody"}}), nullptr);
    const auto list = ok("task_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "b");
    // The condition state of a went with it, while its log record stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cond_state"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM logs"), 1);
}

TEST_F(TaskCommands, ToggleSwitchesTheColumnsAndRecomputesTheNextRun) {
    // Toggling an unknown id fails and creates no row.
    EXPECT_EQ(error("task_toggle", {{"id", "nobody"}, {"enabled", true}}), "任务不存在");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);

    ok("task_save", {{"task", make_task("a")}});
    EXPECT_EQ(ok("task_toggle", {{"id", "a"}, {"enabled", false}}), nullptr);
    auto row = ok("task_list")[0];
    EXPECT_EQ(row["enabled"], false);
    EXPECT_EQ(row["nextRunAt"], nullptr);

    // The clock moves ten seconds, so the recomputed next run is visibly counted from the toggle,
    // not from the save.
    clock->advance(std::chrono::seconds(10));
    ok("task_toggle", {{"id", "a"}, {"enabled", true}});
    row = ok("task_list")[0];
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row["nextRunAt"], clock_now() + 3600);

    // A watchdog entry gets its trigger's next run too (only the scheduler ignores it),
    // and, switched on, counts its restarts afresh; switched off, it keeps the count.
    ok("task_save", {{"task", with_watchdog(make_task("w", false))}});
    // Switching off an entry that is already off leaves restartCount at 2; w was created after a,
    // so it lists at index 1.
    ok("task_toggle", {{"id", "w"}, {"enabled", false}});
    EXPECT_EQ(ok("task_list")[1]["watchdog"]["restartCount"], 2);
    ok("task_toggle", {{"id", "w"}, {"enabled", true}});
    row = ok("task_list")[1];
    EXPECT_TRUE(row["nextRunAt"].is_number());
    // Switched on, the count starts again at 0, while lastPid 42 is kept.
    EXPECT_EQ(row["watchdog"]["restartCount"], 0);
    EXPECT_EQ(row["watchdog"]["lastPid"], 42);
}

}  // namespace
}  // namespace tarvelin::testing

namespace tarvelin::testing {
namespace {

// Adds nothing to the command fixture and only gives the run-now test its own name.
class RunNowCommand : public CommandTest {};

TEST_F(RunNowCommand, StartsTheStoredTaskInTheBackgroundAndRefusesUnknownIds) {
    // An unknown id is refused before anything runs.
    EXPECT_EQ(error("task_run_now", {{"id", "nope"}}), "任务不存在");
    ok("task_save", {{"task", make_task("a")}});
    // The answer, which includes the task's name, arrives at once, before the background run has
    // finished.
    EXPECT_EQ(ok("task_run_now", {{"id", "a"}}), "任务 任务 a 已触发");
    // The run itself opens the target and ends with the event.
    const RecordingApp::Call event{"emit", "tasks-changed", ""};
    // True once the recording app has seen the tasks-changed emit.
    auto emitted = [&] {
        const auto calls = app->calls();
        return std::find(calls.begin(), calls.end(), event) != calls.end();
    };
    // Polls up to 200 times at 50 ms, about ten seconds in all, for the background run to finish.
    for (int i = 0; i < 200 && !emitted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(emitted());
}

}  // namespace
}  // namespace tarvelin::testing
