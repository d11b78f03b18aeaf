/*
 * Tests the scheduler's condition phase. next_cond_step is checked as a pure step: from a stored
 * CondState (since, last firing time, signature) and one evaluation, it decides what to write,
 * whether a stretch started and whether to fire. ConditionTasks turns task texts into the
 * condition tasks to evaluate. The ConditionPhase fixture then runs single phases at chosen clock
 * times against stored tasks and reads back their state, runs and log lines.
 */
#include "scheduler/condition_phase.hpp"

#include <fstream>

#include "condition/evaluate.hpp"
#include "model/task_json.hpp"

#include "scheduler/scheduler_fixture.hpp"
#include "support/renamed_programs.hpp"

namespace tarvelin {
namespace {

TEST(NextCondStep, FollowsTheStretchOfMetEvaluations) {
    const std::optional<std::string> none;
    const std::optional<std::string> s0 = "10-1";
    const std::optional<std::string> s1 = "20-2";
    struct Case {
        const char* name;
        CondState stored;
        CondCheck check;
        bool watches_changes;
        CondStep expected;
    };
    // Evaluations at 100 with a holding time of 10 seconds.
    const std::vector<Case> cases = {
        {"first met", {std::nullopt, 50, none}, {true, none}, false,
         {CondState{100, 50, none}, true, false}},
        {"first change keeps the old signature", {std::nullopt, std::nullopt, s0}, {true, s1}, true,
         {CondState{100, std::nullopt, s0}, true, false}},
        {"held too briefly", {95, std::nullopt, none}, {true, none}, false, {}},
        {"held long enough", {90, 20, s0}, {true, s1}, true, {CondState{std::nullopt, 100, s1}, false, true}},
        {"lapsed", {95, 20, none}, {false, none}, false, {CondState{std::nullopt, 20, none}, false, false}},
        {"still not met", {std::nullopt, 20, s0}, {false, s0}, true, {}},
        {"signature gone", {std::nullopt, 20, s0}, {false, none}, true,
         {CondState{std::nullopt, 20, none}, false, false}},
    };
    // Tracing the cases with 10 s to hold, all at time 100. A first success starts a stretch at
    // 100 and keeps the stored firing time. A changed signature starts a stretch but keeps the old
    // signature until firing. A stretch since 95 has held only 5 s, so nothing is written. One
    // since 90 has held 10 s, so it fires: since is cleared, 100 is recorded and the new signature
    // is taken. A failed check clears since, and a vanished signature is cleared. A failure with
    // nothing to change writes nothing.
    for (const auto& c : cases) {
        const CondStep step = next_cond_step(c.stored, c.check, 100, 10, c.watches_changes);
        EXPECT_EQ(step.write, c.expected.write) << c.name;
        EXPECT_EQ(step.started, c.expected.started) << c.name;
        EXPECT_EQ(step.fire, c.expected.fire) << c.name;
    }
}

TEST(ConditionTasks, KeepsTheParsedTasksOfUnchangedTextsAndReadsChangedOnes) {
    const ConditionSpec gone{ConditionSpec::Process{"p", ProcessState::Gone}};
    auto task = [&](const std::string& id, std::uint32_t duration) {
        Task t;
        t.id = id;
        t.name = id;
        t.trigger = Trigger{Trigger::Condition{gone, duration, 0}};
        t.action = Action{Action::Notify{"t", "m"}};
        return t;
    };
    Task plain = task("plain", 0);
    plain.trigger = Trigger{Trigger::Interval{60}};
    const std::string bad = "{\"id\":";
    const std::string a = task_serialize(task("a", 1));
    const std::string b = task_serialize(task("b", 1));
    const std::string b2 = task_serialize(task("b", 2));

    struct Case {
        std::vector<std::string> texts;
        std::vector<std::uint32_t> durations;  // of the condition tasks answered, in order
        bool fails;
    };
    // The interval task's text is read but left out of the answer, and the answer follows the
    // order of the texts. So b, whose text changed, comes back with its new duration. A text that
    // fails to parse fails the whole read, again on the same texts, and the next good read works.
    const std::vector<Case> cases = {
        {{a, task_serialize(plain), b}, {1, 1}, false},
        {{b2, a}, {2, 1}, false},
        {{a, bad, b2}, {}, true},
        {{a, bad, b2}, {}, true},
        {{a}, {1}, false},
    };
    ConditionTasks known;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto read = known.read(cases[i].texts);
        ASSERT_EQ(read.ok(), !cases[i].fails) << i;
        if (!read) {
            // The failure carries the same error that task_from_json gives for that text.
            EXPECT_EQ(read.error(), task_from_json(bad).error()) << i;
            continue;
        }
        std::vector<std::uint32_t> durations;
        for (const Task& t : *read) durations.push_back(std::get<Trigger::Condition>(t.trigger.kind).duration_sec);
        EXPECT_EQ(durations, cases[i].durations) << i;
    }
}

class ConditionPhase : public SchedulerTest {
protected:
    // One condition phase with the clock moved on to `at`.
    void evaluate_at(std::int64_t at) {
        move_clock_to(at);
        tick(1);
    }

    static constexpr std::int64_t T = testing::ManualClock::kStart;

    std::size_t runs(const std::string& id) { return records(id).size(); }
};

TEST_F(ConditionPhase, HeldConditionFiresThenCoolsDown) {
    const ConditionSpec gone{ConditionSpec::Process{"tarvelin-no-such-process", ProcessState::Gone}};
    condition_task("held", gone, 10, 60);
    condition_task("off", gone, 0, 0, false);
    const std::int64_t t = T;
    const std::optional<std::int64_t> none;

    // With 10 s to hold and a 60 s cool-down, the stretch starts at t, has held 9 s at t+9 and
    // fires at t+10. At t+69 only 59 s have passed since the firing, so no stretch starts; at t+70
    // one does, and it fires at t+80.
    evaluate_at(t);
    EXPECT_EQ(cond_state("held"), (CondState{t, none, std::nullopt}));
    evaluate_at(t + 9);
    EXPECT_EQ(cond_state("held"), (CondState{t, none, std::nullopt}));
    EXPECT_EQ(runs("held"), 0u);
    evaluate_at(t + 10);
    EXPECT_EQ(cond_state("held"), (CondState{none, t + 10, std::nullopt}));
    EXPECT_EQ(runs("held"), 1u);
    evaluate_at(t + 69);
    EXPECT_EQ(cond_state("held"), (CondState{none, t + 10, std::nullopt})) << "cooling down";
    evaluate_at(t + 70);
    EXPECT_EQ(cond_state("held"), (CondState{t + 70, t + 10, std::nullopt})) << "a new stretch";
    evaluate_at(t + 80);
    EXPECT_EQ(runs("held"), 2u);
    EXPECT_EQ(cond_state("off"), CondState{}) << "disabled tasks are not evaluated";

    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "INFO tarvelin_lib::scheduler: 条件开始满足（任务 held），持续 10 秒后触发"), 2u) << logs;
    EXPECT_EQ(count_of(logs, "INFO tarvelin_lib::scheduler: 条件触发：任务 held"), 2u) << logs;
}

// A firing task may end processes: a condition looked at after its run sees them gone, not the
// process list as the phase first found it.
TEST_F(ConditionPhase, ConditionsAfterAFiringLookAtTheProcessesAfresh) {
    testing::RenamedPrograms programs(dir.path());
    // The name is the temporary directory's name cut after a prefix of that length, so it differs
    // from test to test.
    const std::string victim = "tv-" + dir.path().filename().string().substr(std::string("tarvelin-test-").size());
    const pid_t pid = programs.start_through_link(victim);
    ASSERT_GT(pid, 0);
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // The script kills the process, then polls up to 500 times at 10 ms until its /proc exe link
    // is gone. The run therefore ends only after the process has.
    const Action kill_it{Action::Script{ScriptShell::Bat, "kill -9 " + std::to_string(pid) + "; i=0; while [ -e " + exe +
                                                             " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done"}};
    // kill needs the process to exist, holds for 0 s and cools down for an hour. after needs it
    // gone and must hold for 60 s, so after never fires here.
    save(make_task("kill", kill_it,
                   Trigger{Trigger::Condition{{ConditionSpec::Process{victim, ProcessState::Exists}}, 0, 3600}}));
    condition_task("after", ConditionSpec{ConditionSpec::Process{victim, ProcessState::Gone}}, 60, 0);

    evaluate_at(T);
    EXPECT_EQ(cond_state("after"), CondState{});
    evaluate_at(T + 2);  // "kill" fires and ends the program; "after" comes next
    ASSERT_EQ(runs("kill"), 1u);
    EXPECT_EQ(records("kill")[0].result, "success") << records("kill")[0].detail;
    // after is evaluated in the same phase as kill's run, after it, and sees the process gone.
    EXPECT_EQ(cond_state("after").since, T + 2);
}

TEST_F(ConditionPhase, ASwitchOrAnEditBetweenPhasesIsSeenAtTheNext) {
    const ConditionSpec gone{ConditionSpec::Process{"tarvelin-no-such-process", ProcessState::Gone}};
    Task task = condition_task("held", gone, 10, 0);
    evaluate_at(T);
    ASSERT_EQ(cond_state("held").since, T);

    ASSERT_TRUE(db_set_enabled(*state.db, "held", false));
    evaluate_at(T + 10);
    EXPECT_EQ(runs("held"), 0u) << "switched off";
    ASSERT_TRUE(db_set_enabled(*state.db, "held", true));
    std::get<Trigger::Condition>(task.trigger.kind).duration_sec = 20;
    save(task);
    // The stretch from T outlasts the disabled phase at T+10, when it would have fired. At T+12 it
    // has held 12 s of the 20 s it now needs.
    evaluate_at(T + 12);
    EXPECT_EQ(runs("held"), 0u) << "held 12 of the 20 seconds it now needs";
    // RawSql writes through its own connection, so each phase must read the enabled flag from the
    // database rather than from what this process saved.
    ASSERT_TRUE(testing::RawSql(dir.path()).exec("UPDATE tasks SET enabled = 0"));
    evaluate_at(T + 20);
    EXPECT_EQ(runs("held"), 0u) << "switched off by another connection";
    ASSERT_TRUE(testing::RawSql(dir.path()).exec("UPDATE tasks SET enabled = 1"));
    evaluate_at(T + 21);
    EXPECT_EQ(runs("held"), 1u);
}

TEST_F(ConditionPhase, ConditionThatLapsesStartsItsCountAgain) {
    const auto file = dir / "flag";
    condition_task("flag", ConditionSpec{ConditionSpec::File{file.string(), FileEvent::Appear}}, 10, 0);
    std::ofstream(file) << "x";
    // Traced with 10 s to hold: met at T+100, lapsed at T+105, met again at T+108. So at T+115 it
    // has held 7 s, and at T+118 it has held 10 s and fires.
    evaluate_at(T + 100);
    EXPECT_EQ(cond_state("flag").since, T + 100);
    std::filesystem::remove(file);
    evaluate_at(T + 105);
    EXPECT_EQ(cond_state("flag").since, std::nullopt);
    std::ofstream(file) << "x";
    evaluate_at(T + 108);
    evaluate_at(T + 115);
    EXPECT_EQ(cond_state("flag").since, T + 108);
    EXPECT_EQ(runs("flag"), 0u);
    evaluate_at(T + 118);
    EXPECT_EQ(runs("flag"), 1u);
}

TEST_F(ConditionPhase, FileChangeFiresOncePerChange) {
    const auto file = dir / "watched.txt";
    condition_task("watch", ConditionSpec{ConditionSpec::File{file.string(), FileEvent::Change}}, 0, 0);
    evaluate_at(T + 100);
    EXPECT_EQ(cond_state("watch"), CondState{}) << "no file, no signature";

    std::ofstream(file) << "one";
    const auto first = file_signature(file.string());
    // The first signature seen is a baseline: it is stored without starting a stretch, and the
    // unchanged file at T+104 does not run the task.
    evaluate_at(T + 102);
    EXPECT_EQ(cond_state("watch"), (CondState{std::nullopt, std::nullopt, first})) << "the first signature is stored";
    evaluate_at(T + 104);
    EXPECT_EQ(runs("watch"), 0u);

    std::ofstream(file, std::ios::app) << "two";
    const auto second = file_signature(file.string());
    ASSERT_NE(first, second);
    // The change starts a stretch at T+106 while the old signature is kept. With 0 s to hold it
    // fires at the next phase and stores the new signature.
    evaluate_at(T + 106);
    EXPECT_EQ(cond_state("watch"), (CondState{T + 106, std::nullopt, first}));
    evaluate_at(T + 108);
    EXPECT_EQ(cond_state("watch"), (CondState{std::nullopt, T + 108, second}));
    EXPECT_EQ(runs("watch"), 1u);
    evaluate_at(T + 110);
    evaluate_at(T + 112);
    EXPECT_EQ(runs("watch"), 1u) << "an unchanged file does not fire again";

    std::filesystem::remove(file);
    evaluate_at(T + 114);
    EXPECT_EQ(cond_state("watch"), (CondState{std::nullopt, T + 108, std::nullopt}));
}

}  // namespace
}  // namespace tarvelin
