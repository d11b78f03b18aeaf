#include "scheduler/scheduler_loop.hpp"

#include "clock/format_ts.hpp"
#include "clock/local_zone.hpp"
#include "model/task_json.hpp"
#include "trigger/next_run.hpp"
#include "scheduler/due_phase.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace tarvelin {
namespace {

class SchedulerTick : public SchedulerTest {
protected:
    // A task of this name, due at `next_run`.
    Task due_task(const std::string& id, std::int64_t next_run) {
        Task task = make_task(id, Action{Action::Notify{id, "body"}});
        task.nextRunAt = next_run;
        save(task);
        return task;
    }

    std::size_t notified(const std::string& title) const {
        const auto calls = app->calls();
        return std::count_if(calls.begin(), calls.end(),
                             [&](const auto& call) { return call.service == "notify" && call.first == title; });
    }

    // A condition task whose condition holds as long as no process has that name.
    Task gone_task(const std::string& id) {
        return condition_task(id, ConditionSpec{ConditionSpec::Process{"tarvelin-no-such-process", ProcessState::Gone}},
                              0, 0);
    }

    // A notifying task run every minute, due at `start`.
    void save_minutely_task(std::int64_t start) {
        Task task = make_task("minutely", Action{Action::Notify{"minutely", "body"}}, Trigger{Trigger::Interval{60}});
        task.nextRunAt = start;
        save(task);
    }

    // One tick on a loop state kept from tick to tick, as the loop keeps it.
    void tick_on(const std::shared_ptr<SchedulerLoopState>& loop) {
        testing::block_on(rt, finished(scheduler_tick(state, env, loop)));
    }

    // An enabled scheduled row, due at `next_run`, whose task text cannot be read.
    void exec_broken_row(std::int64_t next_run) {
        auto inserted = testing::RawSql(dir.path()).exec(
            "INSERT INTO tasks (id, name, enabled, type, task_json, next_run_at, created_at, updated_at)"
            " VALUES ('broken', 'broken', 1, 'task', 'not json', " + std::to_string(next_run) + ", 0, 0)");
        ASSERT_TRUE(inserted) << inserted.error();
    }

};

TEST_F(SchedulerTick, LateRunsFollowTheMissedRunPolicy) {
    struct Case {
        std::string id;
        std::int64_t lateness;
        MissedRunPolicy policy;
        bool runs;
        bool skip_record;
        bool made_up_line;
    };
    const auto skip = MissedRunPolicy::Skip;
    const auto once = MissedRunPolicy::RunOnce;
    const std::vector<Case> cases = {
        {"late30", 30, skip, true, false, false},        {"late600", 600, skip, true, false, false},
        {"late601", 601, skip, false, true, false},      {"late1200", 1200, skip, false, true, false},
        {"late7200", 7200, once, true, false, true},     {"late86399", 86399, once, true, false, true},
        {"late86400", 86400, once, false, false, false}, {"late90000", 90000, once, false, false, false},
    };
    const std::int64_t now = clock_now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        change_settings([&](Settings& s) { s.missedRunPolicy = c.policy; });
        const std::int64_t planned = now - c.lateness;
        due_task(c.id, planned);
        EXPECT_EQ(tick(0), 1u);

        EXPECT_EQ(notified(c.id), c.runs ? 1u : 0u);
        const auto rows = records(c.id);
        ASSERT_EQ(rows.size(), c.runs || c.skip_record ? 1u : 0u);
        if (c.skip_record) {
            EXPECT_EQ(rows[0], (LogRow{rows[0].id, c.id, c.id, planned, now, c.lateness * 1000, "skipped",
                                       "错过执行窗口（计划 " + format_ts(planned) + "），按策略跳过", 0}));
        }
        const auto next = stored(c.id).nextRunAt;
        ASSERT_TRUE(next);
        EXPECT_GT(*next, now);
    }
    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "任务 late7200 错过执行窗口，补执行一次"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "错过执行窗口，补执行一次"), 2u) << logs;
}

// Saved (or restored at a start) with their first run after the delay, a start task and a logon
// task then run once over many ticks, and wait for the next start.
TEST_F(SchedulerTick, StartAndLogonTasksRunOncePerStart) {
    const std::pair<std::string, Trigger> tasks[] = {
        {"boot3", Trigger{Trigger::Boot{3}}}, {"boot0", Trigger{Trigger::Boot{0}}}, {"login0", Trigger{Trigger::Login{0}}},
        {"login5", Trigger{Trigger::Login{5}}}};
    for (const auto& [id, trigger] : tasks) {
        Task task = make_task(id, Action{Action::Notify{id, "body"}}, trigger);
        task.nextRunAt = next_run(trigger, clock->now(), *find_zone("UTC"));
        save(task);
    }
    std::uint64_t ticks = 0;
    for (int second = 0; second < 30; ++second) {
        ticks = tick(ticks);
        clock->advance(std::chrono::seconds(1));
    }
    for (const auto& [id, trigger] : tasks) {
        EXPECT_EQ(notified(id), 1u) << id;
        EXPECT_EQ(records(id).size(), 1u) << id;
        EXPECT_EQ(stored(id).nextRunAt, std::nullopt) << id;
    }
}

// Run by hand before its delay is up, or as a dependent of a task that succeeded, a start or
// logon task keeps its start run: that still comes, once.
TEST_F(SchedulerTick, StartAndLogonTasksRunByHandOrAsDependentsKeepTheirStartRun) {
    const std::int64_t start = clock_now();
    Task prerequisite = make_task("pre", Action{Action::Notify{"pre", "body"}});
    save(prerequisite);
    const std::pair<std::string, Trigger> tasks[] = {{"boot30", Trigger{Trigger::Boot{30}}},
                                                     {"login20", Trigger{Trigger::Login{20}}}};
    for (const auto& [id, trigger] : tasks) {
        Task task = make_task(id, Action{Action::Notify{id, "body"}}, trigger);
        task.nextRunAt = next_run(trigger, clock->now(), *find_zone("UTC"));
        if (id == "login20") task.dependsOn = {"pre"};
        save(task);
    }
    move_clock_to(start + 5);
    run(stored("boot30"));
    run(stored("pre"));
    EXPECT_EQ(notified("boot30"), 1u);
    EXPECT_EQ(notified("login20"), 1u) << "run as a dependent";
    EXPECT_EQ(stored("boot30").nextRunAt, start + 30);
    EXPECT_EQ(stored("login20").nextRunAt, start + 20);

    std::uint64_t ticks = 0;
    for (std::int64_t second = start + 5; second <= start + 60; ++second) {
        move_clock_to(second);
        ticks = tick(ticks);
    }
    EXPECT_EQ(notified("boot30"), 2u);
    EXPECT_EQ(notified("login20"), 2u);
    EXPECT_EQ(stored("boot30").nextRunAt, std::nullopt);
    EXPECT_EQ(stored("login20").nextRunAt, std::nullopt);
}

// A trigger that fails the row writes it names as a full disk would.
std::string full_disk_trigger(const std::string& which) {
    return "CREATE TRIGGER full BEFORE " + which + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
}

// A next run time the store cannot write (as on a full disk) is written at a later tick once the
// store takes writes again, and the task runs on; the failure is logged once, not at every tick.
TEST_F(SchedulerTick, ANextRunThatCannotBeWrittenIsWrittenAtALaterTick) {
    const std::int64_t start = clock_now();
    save_minutely_task(start);
    testing::RawSql raw(dir.path());
    ASSERT_TRUE(raw.exec(full_disk_trigger("UPDATE OF next_run_at ON tasks WHEN NEW.next_run_at NOT NULL")));
    auto loop = std::make_shared<SchedulerLoopState>();
    for (std::int64_t second = start; second < start + 5; ++second) {
        move_clock_to(second);
        tick_on(loop);
    }
    EXPECT_EQ(notified("minutely"), 1u);
    EXPECT_EQ(raw.number("SELECT next_run_at FROM tasks"), std::nullopt) << "the run cleared it, nothing else was written";
    EXPECT_EQ(stored("minutely").nextRunAt, start + 60) << "kept by the store";

    ASSERT_TRUE(raw.exec("DROP TRIGGER full"));
    move_clock_to(start + 5);
    tick_on(loop);
    EXPECT_EQ(stored("minutely").nextRunAt, start + 60);
    move_clock_to(start + 60);
    tick_on(loop);
    EXPECT_EQ(notified("minutely"), 2u);

    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "WARN tarvelin_lib::scheduler: 下次执行时间未能保存，稍后重试：database or disk is full"), 1u)
        << logs;
    EXPECT_EQ(count_of(logs, "INFO tarvelin_lib::scheduler: 下次执行时间已补存"), 1u) << logs;
}

// When no write of the task's row goes through, not even the run's clearing of its time, the
// task is not started again at every tick: it runs once, then at its kept next run time.
TEST_F(SchedulerTick, ATaskWhoseRowCannotBeWrittenRunsOnlyAtItsTimes) {
    const std::int64_t start = clock_now();
    save_minutely_task(start);
    testing::RawSql raw(dir.path());
    ASSERT_TRUE(raw.exec(full_disk_trigger("UPDATE ON tasks")));
    auto loop = std::make_shared<SchedulerLoopState>();
    for (std::int64_t second = start; second <= start + 65; ++second) {
        move_clock_to(second);
        tick_on(loop);
    }
    EXPECT_EQ(notified("minutely"), 2u) << "at the start and a minute later, though nothing was written";
    EXPECT_EQ(stored("minutely").nextRunAt, start + 120);
    EXPECT_EQ(raw.number("SELECT next_run_at FROM tasks"), start) << "the row itself is as before";

    ASSERT_TRUE(raw.exec("DROP TRIGGER full"));
    move_clock_to(start + 66);
    tick_on(loop);
    EXPECT_EQ(raw.number("SELECT next_run_at FROM tasks"), start + 120);
}

// Run records the store cannot write (as on a full disk) are kept and written at a later tick, so
// the history has every run; a missed run skipped meanwhile is rescheduled all the same, not
// skipped again at every tick. The log says it once, and once more when they are written.
TEST_F(SchedulerTick, RunRecordsThatCannotBeWrittenAreWrittenAtALaterTick) {
    const std::int64_t start = clock_now();
    Task often = make_task("often", Action{Action::Notify{"often", "body"}}, Trigger{Trigger::Interval{10}});
    often.nextRunAt = start;
    save(often);
    change_settings([](Settings& s) { s.missedRunPolicy = MissedRunPolicy::Skip; });
    due_task("late", start - 1200);
    testing::RawSql raw(dir.path());
    ASSERT_TRUE(raw.exec(full_disk_trigger("INSERT ON logs")));
    auto loop = std::make_shared<SchedulerLoopState>();
    for (std::int64_t second = start; second < start + 65; ++second) {
        move_clock_to(second);
        tick_on(loop);
    }
    EXPECT_EQ(notified("often"), 7u);
    EXPECT_EQ(raw.number("SELECT count(*) FROM logs"), 0);

    ASSERT_TRUE(raw.exec("DROP TRIGGER full"));
    tick_on(loop);
    const auto rows = records("often");
    ASSERT_EQ(rows.size(), 7u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].startedAt, start + 10 * static_cast<std::int64_t>(i)) << i;
        EXPECT_EQ(rows[i].result, "success") << i;
    }
    ASSERT_EQ(records("late").size(), 1u);
    EXPECT_EQ(records("late")[0].result, "skipped");

    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "WARN tarvelin_lib::scheduler: 运行记录未能保存，稍后补存：database or disk is full"), 1u)
        << logs;
    EXPECT_EQ(count_of(logs, "INFO tarvelin_lib::scheduler: 运行记录已补存\n"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "运行记录"), 2u) << logs;
}

// Records dropped from the full keep over many ticks are all counted, once, in the line that says
// the others are written.
TEST_F(SchedulerTick, RecordsDroppedOverManyTicksAreCountedOnceWhenTheRestAreWritten) {
    testing::RawSql raw(dir.path());
    ASSERT_TRUE(raw.exec(full_disk_trigger("INSERT ON logs")));
    auto loop = std::make_shared<SchedulerLoopState>();
    for (std::int64_t at = 0; at < 1005; ++at) {
        ASSERT_FALSE(db_insert_log(*state.db, "a", "A", at, "success", "", 0, at));
        if (at == 1002 || at == 1003) tick_on(loop);
    }
    ASSERT_TRUE(raw.exec("DROP TRIGGER full"));
    tick_on(loop);
    tick_on(loop);
    EXPECT_EQ(raw.number("SELECT count(*) FROM logs"), 1000);
    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "INFO tarvelin_lib::scheduler: 运行记录已补存，最早的 5 条因暂存已满未能保存\n"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "运行记录"), 2u) << logs;
}

// As the program ends, the kept records get a last try, as far as there is room, and the log says
// how many could not be kept (those dropped from the full keep among them), or that they are
// written now; nothing when none was kept.
TEST_F(SchedulerTick, AtTheEndKeptRecordsGetALastTryAndTheLogSaysHowManyAreLost) {
    struct Case {
        std::int64_t kept;
        std::string room;  // when the last try is refused, as a trigger's condition
        std::int64_t written;
        std::string line;
    };
    const Case cases[] = {
        {0, "", 0, ""},
        {3, "", 3, "INFO tarvelin_lib::scheduler: 运行记录已补存\n"},
        {5, "(SELECT count(*) FROM logs) >= 2", 2,
         "WARN tarvelin_lib::scheduler: 程序结束，3 条运行记录未能保存：database or disk is full\n"},
        {1002, "1", 0, "WARN tarvelin_lib::scheduler: 程序结束，1002 条运行记录未能保存：database or disk is full\n"},
    };
    testing::RawSql raw(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        ASSERT_TRUE(db_clear_logs(*state.db, std::nullopt));
        ASSERT_TRUE(raw.exec(full_disk_trigger("INSERT ON logs")));
        for (std::int64_t at = 0; at < c.kept; ++at) ASSERT_FALSE(db_insert_log(*state.db, "a", "A", at, "success", "", 0, at));
        ASSERT_TRUE(raw.exec("DROP TRIGGER full"));
        if (!c.room.empty()) {
            ASSERT_TRUE(raw.exec(full_disk_trigger("INSERT ON logs WHEN " + c.room)));
        }
        const auto before = logged_lines().size();

        save_kept_records_at_end(*state.db);

        EXPECT_EQ(raw.number("SELECT count(*) FROM logs"), c.written);
        const auto logged = logged_lines().substr(before);
        if (c.line.empty()) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_TRUE(logged.ends_with(c.line) && count_of(logged, "\n") == 1) << logged;
        }
        ASSERT_TRUE(raw.exec("DROP TRIGGER IF EXISTS full"));
    }
}

TEST_F(SchedulerTick, TakesAtMostEightDueTasksPerTickOldestFirst) {
    const std::int64_t now = clock_now();
    Task off = make_task("off");
    off.enabled = false;
    off.nextRunAt = now - 100;
    save(off);
    Task guard = make_task("guard");
    guard.nextRunAt = now - 100;
    save(guard, "watchdog");
    due_task("later", now + 1);
    for (int i = 0; i < 10; ++i) due_task("t" + std::to_string(i), now - 20 + i);

    tick(0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(notified("t" + std::to_string(i)), i < 8 ? 1u : 0u) << i;
    tick(0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(notified("t" + std::to_string(i)), 1u) << i;
    for (const char* id : {"off", "guard", "later"}) EXPECT_TRUE(records(id).empty()) << id;
}

TEST_F(SchedulerTick, TaskRescheduledByAnEarlierRunOfTheTickIsPassedOver) {
    const std::int64_t now = clock_now();
    due_task("first", now - 20);
    Task second = make_task("second", Action{Action::Notify{"second", "body"}});
    second.dependsOn = {"first"};
    second.nextRunAt = now - 10;
    save(second);

    tick(0);
    EXPECT_EQ(notified("first"), 1u);
    EXPECT_EQ(notified("second"), 1u) << "run once, as a dependent; then not found due";
    EXPECT_EQ(records("second").size(), 1u);
}

TEST_F(SchedulerTick, SuspendedTicksDoNothingAndKeepTheCount) {
    const std::int64_t now = clock_now();
    due_task("due", now - 5);
    gone_task("cond");
    change_settings([](Settings& s) { s.suspended = true; });
    EXPECT_EQ(tick(1), 1u);
    EXPECT_TRUE(records("due").empty());
    EXPECT_EQ(cond_state("cond"), CondState{});

    change_settings([](Settings& s) { s.suspended = false; });
    EXPECT_EQ(tick(0), 1u) << "an even count: the due phase alone";
    EXPECT_EQ(records("due").size(), 1u);
    EXPECT_EQ(cond_state("cond"), CondState{});
    EXPECT_EQ(tick(1), 2u) << "an odd count: the condition phase follows";
    EXPECT_EQ(cond_state("cond"), (CondState{now, std::nullopt, std::nullopt}));
}

TEST_F(SchedulerTick, UnreadableTaskEndsBothPhasesWithAWarning) {
    const std::int64_t now = clock_now();
    exec_broken_row(now - 30);
    due_task("after", now - 10);
    gone_task("cond");
    tick(1);

    EXPECT_TRUE(records("after").empty()) << "the due phase ended at the unreadable task";
    EXPECT_EQ(cond_state("cond"), CondState{}) << "no condition was looked at";
    const auto error = task_from_json("not json").error();
    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "WARN tarvelin_lib::scheduler: 调度 tick 异常：" + error), 1u) << logs;
    EXPECT_EQ(count_of(logs, "WARN tarvelin_lib::scheduler: 条件求值异常：" + error), 1u) << logs;
}

TEST_F(SchedulerTick, LoopTicksAtOnceAndThenEverySecond) {
    const std::int64_t now = clock_now();
    due_task("first", now);
    gone_task("cond");
    Runtime loop_runtime(2, 8);
    ActionEnv loop_env{loop_runtime.blocking(), app, env.power, dir.path()};
    loop_runtime.spawn(scheduler_loop(state, loop_env));

    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(records("first").size(), 1u) << "the first tick comes at once";
    EXPECT_EQ(cond_state("cond"), CondState{}) << "the first tick is a due-only tick";

    due_task("second", now + 1);
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(clock->sleepers(), 1u) << "no tick before the second is over";
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(records("second").size(), 1u);
    EXPECT_EQ(cond_state("cond"), (CondState{now + 1, std::nullopt, std::nullopt})) << "the second tick looks at conditions";
}

}  // namespace
}  // namespace tarvelin
