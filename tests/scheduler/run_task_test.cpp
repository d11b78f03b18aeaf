/*
 * Tests running one task through run_task. Each attempt adds a record with its result, detail and
 * retry number. The stored task gets its last status, last run and next run, and the recording app
 * sees the action's calls and a tasks-changed event. Around that come prerequisite checks, retries
 * that wait on the manual clock, time-outs that end the attempt, a webhook alert after the last
 * failed attempt, and the running of dependents after a success. The SchedulerTest fixture saves
 * tasks, runs them, and reads back rows, app calls and log lines.
 */
#include "scheduler/run_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "clock/format_ts.hpp"
#include "scheduler/scheduler_fixture.hpp"
#include "support/http_server.hpp"
#include "support/open_files.hpp"
#include "trigger/trigger_summary.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

using Calls = std::vector<std::string>;

class RunTask : public SchedulerTest {};

TEST_F(RunTask, SuccessRecordsTheAttemptReschedulesAndEmits) {
    Task task = make_task("job");
    // A next run time already in the past is replaced by one an hour after the run.
    task.nextRunAt = 5;
    save(task);
    const auto before = clock_now();
    run(task);
    const auto after = clock_now();

    const auto rows = records("job");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "success");
    EXPECT_EQ(rows[0].detail, "通知已发送：title");
    EXPECT_EQ(rows[0].retryCount, 0u);
    EXPECT_GE(rows[0].startedAt, before);
    EXPECT_LE(*rows[0].finishedAt, after);

    const Task row = stored("job");
    EXPECT_EQ(row.lastStatus, "success");
    EXPECT_EQ(row.lastRunAt, rows[0].startedAt);
    ASSERT_TRUE(row.nextRunAt);
    // The expected time is bracketed by the clock reads taken on either side of the run.
    EXPECT_GE(*row.nextRunAt, before + 3600);
    EXPECT_LE(*row.nextRunAt, after + 3600);
    EXPECT_EQ(app_calls(), (Calls{"notify title", "emit tasks-changed"}));
}

TEST_F(RunTask, OnceTaskWhoseTimeHasPassedGetsNoNextRun) {
    // A passing and a failing action both show that a once trigger already past leaves no next run
    // either way.
    for (const Action& action : {kNotify, kFalse}) {
        Task task = make_task(action == kNotify ? "ok" : "bad", action, Trigger{Trigger::Once{"2020-01-01 08:00:00"}});
        task.nextRunAt = 5;
        save(task);
        run(task);
        EXPECT_EQ(stored(task.id).nextRunAt, std::nullopt) << task.id;
    }
}

TEST_F(RunTask, UnmetPrerequisitesSkipTheRun) {
    Task met = make_task("a");
    Task off = make_task("b");
    off.enabled = false;
    save(met);
    save(off);
    ASSERT_TRUE(db_set_last_run(*state.db, "a", 1, "success"));
    // b succeeded last time too, yet it is disabled, and the cases below count it as unmet.
    ASSERT_TRUE(db_set_last_run(*state.db, "b", 1, "success"));

    struct Case {
        std::string id;
        std::vector<std::string> depends_on;
        OnFailure on_failure;
        std::uint32_t attempt;
        std::string detail;  // empty: the prerequisites are met and the action runs
    };
    // A disabled, unknown or self prerequisite is unmet. Unmet ids are listed in dependsOn order,
    // with duplicates kept. The attempt number passed in becomes the record's retry count. On a
    // skip, Skip leaves the task enabled and Stop disables it; t6 shows that Stop does nothing
    // when the prerequisites are met.
    const std::vector<Case> cases = {
        {"t1", {"a", "b"}, OnFailure::Skip, 0, "编排前置未成功：b"},
        {"t2", {"a", "b"}, OnFailure::Stop, 0, "编排前置未成功：b"},
        {"t3", {"ghost"}, OnFailure::Skip, 1, "编排前置未成功：ghost"},
        {"t4", {"t4"}, OnFailure::Skip, 0, "编排前置未成功：t4"},
        {"t5", {"b", "ghost", "a", "b"}, OnFailure::Skip, 0, "编排前置未成功：b, ghost, b"},
        {"t6", {"a"}, OnFailure::Stop, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Task task = make_task(c.id);
        task.dependsOn = c.depends_on;
        task.onFailure = c.on_failure;
        save(task);
        const auto calls_before = app->calls().size();
        run(task, c.attempt);

        const auto rows = records(c.id);
        ASSERT_EQ(rows.size(), 1u);
        const Task row = stored(c.id);
        EXPECT_TRUE(row.nextRunAt);
        if (c.detail.empty()) {
            EXPECT_EQ(rows[0].result, "success");
            // The action's notify and its tasks-changed event.
            EXPECT_EQ(app->calls().size(), calls_before + 2);
            continue;
        }
        EXPECT_EQ(rows[0].result, "skipped");
        EXPECT_EQ(rows[0].detail, c.detail);
        EXPECT_EQ(rows[0].retryCount, c.attempt);
        EXPECT_EQ(row.lastStatus, "skipped");
        EXPECT_EQ(row.enabled, c.on_failure == OnFailure::Skip);
        EXPECT_EQ(app->calls().size(), calls_before) << "no action and no event";
    }
}

TEST_F(RunTask, FailedAttemptsAreRetriedUntilSuccessOrTheLastRetry) {
    struct Case {
        std::string id;
        std::string script;
        std::vector<std::string> results;
    };
    // always fails every attempt, which means one run and two retries. second fails once, leaving
    // a mark file, and then succeeds on the retry.
    const std::vector<Case> cases = {
        {"always", "exit 3", {"fail", "fail", "fail"}},
        {"second", "if [ -e " + (dir / "mark").string() + " ]; then exit 0; fi; touch " + (dir / "mark").string() +
                       "; exit 1",
         {"fail", "success"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Task task = make_task(c.id, Action{Action::Script{ScriptShell::Bat, c.script, 0}});
        task.retryCount = 2;
        task.retryDelaySec = 0;
        save(task);
        Task dependent = make_task(c.id + "-next");
        dependent.dependsOn = {c.id};
        save(dependent);
        // A fresh app per case keeps app_calls to this case's calls.
        app = std::make_shared<testing::RecordingApp>();
        env.app = app;
        auto running = start_run(task);
        for (std::size_t retry = 1; retry < c.results.size(); ++retry) {
            // Each retry waits one second on the clock, and the test moves time only once that
            // wait is in place.
            ASSERT_TRUE(clock->advance_when_sleeping(std::chrono::seconds(1))) << "retry " << retry;
        }
        running.get();

        const auto rows = records(c.id);
        ASSERT_EQ(rows.size(), c.results.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].result, c.results[i]);
            EXPECT_EQ(rows[i].retryCount, i);
            if (i > 0) {
                EXPECT_EQ(rows[i].startedAt - rows[i - 1].startedAt, 1) << "one second apart";
            }
        }
        const bool succeeded = c.results.back() == "success";
        EXPECT_EQ(stored(c.id).lastStatus, c.results.back());
        EXPECT_TRUE(stored(c.id).nextRunAt);
        // After a success, the dependent's notify and event come before the run's own event. A
        // failed run emits once, however many attempts it made.
        const Calls expected = succeeded ? Calls{"notify title", "emit tasks-changed", "emit tasks-changed"}
                                         : Calls{"emit tasks-changed"};
        EXPECT_EQ(app_calls(), expected) << "the dependent runs only after a success; one event per run";
    }
    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "任务 always 失败，1 秒后重试（第 1/2 次）"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "任务 always 失败，1 秒后重试（第 2/2 次）"), 1u) << logs;
    // The last failure starts no retry, so no 3/2 line is logged.
    EXPECT_EQ(count_of(logs, "任务 always 失败，1 秒后重试（第 3/2 次）"), 0u) << logs;
    EXPECT_EQ(count_of(logs, "任务 second 失败，1 秒后重试（第 1/2 次）"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "任务 second 失败，1 秒后重试（第 2/2 次）"), 0u) << logs;
}

TEST_F(RunTask, TimeOutEndsTheAttempt) {
    Task task = make_task("slow", Action{Action::Program{"/bin/sleep", "60", "", 0, true}});
    task.timeoutSec = 5;
    save(task);
    auto running = start_run(task);
    // The waiting sleeper is the 5 s deadline. Four seconds leave it waiting, and the fifth second
    // ends the attempt.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds(4));
    EXPECT_EQ(clock->sleepers(), 1u) << "the attempt still waits";
    clock->advance(std::chrono::seconds(1));
    running.get();

    const auto rows = records("slow");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "fail");
    EXPECT_EQ(rows[0].detail, "执行超时（5 秒）");
    // Record times come from the manual clock, so the attempt lasted exactly the 5 s.
    EXPECT_EQ(*rows[0].finishedAt - rows[0].startedAt, 5);
    EXPECT_EQ(stored("slow").lastStatus, "fail");
}

// A backup that its time-out abandons stops and lets go of its files before anything follows:
// the retry waits for it, so two runs never write beside each other, and at most one archive
// remains. The source is gigabytes of zeros, seconds of compressing; should an attempt finish
// within its second anyway, it succeeds and nothing is retried.
TEST_F(RunTask, TimeOutStopsTheBackupBeforeTheRetry) {
    const testing::TempDir area;
    const auto src = area / "data";
    const auto dest = area / "out";
    std::filesystem::create_directories(src);
    for (int i = 0; i < 4; ++i) {
        // ftruncate makes each file 1 GiB of zeros without writing them.
        const UniqueFd file(::open((src / ("zeros-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(::ftruncate(file.get(), 1LL << 30), 0);
    }
    Task task = make_task("backup", Action{BackupSpec{src.string(), dest.string(), BackupMode::Full, 0, true, ""}});
    task.timeoutSec = 1;
    task.retryCount = 1;
    task.retryDelaySec = 0;  // waits 1 s
    save(task);
    auto running = start_run(task);
    const auto over = [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // For each attempt, the loop waits for its 1 s time-out and passes it. If the run goes on, the
    // retry's 1 s wait must be in place before the files are checked, so the check proves the
    // first backup had already stopped.
    for (int attempt = 0; attempt < 2 && !over(); ++attempt) {
        ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the time-out of attempt " << attempt;
        clock->advance(std::chrono::seconds(1));
        if (attempt == 1) break;
        ASSERT_TRUE(testing::eventually([&] { return over() || clock->sleepers() == 1; }));
        if (over()) break;
        EXPECT_FALSE(testing::holds_files_below(area.path())) << "the retry waits until the backup has stopped";
        clock->advance(std::chrono::seconds(1));
    }
    testing::get_within(running, "the run");

    EXPECT_FALSE(testing::holds_files_below(area.path()));
    const auto rows = records("backup");
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        EXPECT_TRUE(row.detail == "执行超时（1 秒）" || row.detail.starts_with("全量备份完成")) << row.detail;
    }
    // An attempt abandoned before its backup began leaves no destination at all.
    std::size_t archives = 0;
    std::error_code ec;
    // Given an error code, directory_iterator yields nothing when dest was never made.
    for (const auto& entry : std::filesystem::directory_iterator(dest, ec)) {
        archives += entry.path().extension() == ".zip" ? 1 : 0;
    }
    // A successful attempt ends the run, so only the last record can be a success, and only then
    // is there one archive.
    EXPECT_EQ(archives, rows.back().result == "success" ? 1u : 0u);
}

TEST_F(RunTask, LastFailedAttemptRaisesTheAlert) {
    testing::HttpServer server;
    struct Case {
        std::string id;
        bool alert_on_fail;
        bool alerts_enabled;
        int status;
        std::string result;  // of the alert record; empty: no alert at all
        std::string text;
    };
    const std::vector<Case> cases = {
        {"quiet", true, false, 200, "", ""},
        {"unasked", false, true, 200, "", ""},
        {"refused", true, true, 500, "fail", "告警响应 500：down"},
        {"delivered", true, true, 200, "success", "告警送达（200）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The server answers with this status and the body down, which the refused case's detail
        // repeats.
        server.answer(testing::HttpReply{c.status, "down", {}, false});
        change_settings([&](Settings& s) {
            // The template joins the alert's title and content with a bar, so the body can be
            // checked piece by piece.
            s.alert = AlertSettings{c.alerts_enabled, AlertChannel::Custom, server.url("/hook"), "{title}|{content}"};
        });
        Task task = make_task(c.id, kFalse);
        task.alertOnFail = c.alert_on_fail;
        save(task);
        const auto requests_before = server.requests().size();
        run(task);

        const auto rows = records(c.id);
        // Unless the task's alertOnFail and the alert setting are both on, no request is sent and
        // only the run itself is recorded.
        if (c.result.empty()) {
            EXPECT_EQ(rows.size(), 1u);
            EXPECT_EQ(server.requests().size(), requests_before);
            continue;
        }
        ASSERT_EQ(rows.size(), 2u);
        // The alert is a second record under the task name with a suffix. Its result follows the
        // webhook's status, and its retry count is 0.
        EXPECT_EQ(rows[1].taskName, c.id + "（告警）");
        EXPECT_EQ(rows[1].result, c.result);
        EXPECT_EQ(rows[1].detail, c.text);
        EXPECT_EQ(rows[1].retryCount, 0u);
        ASSERT_EQ(server.requests().size(), requests_before + 1);
        const std::string body = server.requests().back().body;
        const std::string head = "[Tarvelin] 任务失败|任务「" + c.id + "」执行失败\n结果：" + rows[0].detail + "\n时间：";
        EXPECT_EQ(body.substr(0, head.size()), head) << body;
        // The timestamp is cut at the length format_ts gives for 0, and it must not come before
        // the run's start.
        const std::string time = body.substr(head.size(), format_ts(0).size());
        EXPECT_GE(time, format_ts(rows[0].startedAt));
        EXPECT_EQ(body.substr(head.size() + time.size()), "\n" + describe_trigger(kHourly));
    }
}

TEST_F(RunTask, SuccessRunsTheReadyDependentsInListOrder) {
    save(make_task("A"));
    const std::vector<std::pair<std::string, std::vector<std::string>>> dependents = {
        {"B", {"A"}}, {"C", {"A"}}, {"off", {"A"}}, {"waits", {"A", "never"}}, {"guard", {"A"}}, {"other", {"Z"}}};
    for (const auto& [id, depends_on] : dependents) {
        Task task = make_task(id, Action{Action::Notify{id, "body"}});
        task.dependsOn = depends_on;
        task.enabled = id != "off";
        save(task, id == "guard" ? "watchdog" : "task");
    }
    save(make_task("never"));
    run(stored("A"));

    // Dependents run in list order, each followed by its own event, and A's own event comes last.
    EXPECT_EQ(app_calls(), (Calls{"notify title", "notify B", "emit tasks-changed", "notify C", "emit tasks-changed",
                                  "notify guard", "emit tasks-changed", "emit tasks-changed"}));
    for (const char* id : {"off", "waits", "other"}) EXPECT_TRUE(records(id).empty()) << id;
    const auto logs = logged_lines();
    EXPECT_EQ(count_of(logs, "编排触发：B（前置 A 已全部成功）"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "编排触发：C（前置 A 已全部成功）"), 1u) << logs;
}

TEST_F(RunTask, PrerequisiteCycleRunsEachTaskOnce) {
    Task a = make_task("a");
    a.dependsOn = {"b"};
    Task b = make_task("b");
    b.dependsOn = {"a"};
    save(a);
    save(b);
    // b starts out met, so a can run. a's success then runs b, and b's success does not run a
    // again.
    ASSERT_TRUE(db_set_last_run(*state.db, "b", 1, "success"));
    run(a);

    EXPECT_EQ(records("a").size(), 1u);
    EXPECT_EQ(records("b").size(), 1u);
    EXPECT_EQ(app_calls(), (Calls{"notify title", "notify title", "emit tasks-changed", "emit tasks-changed"}));
}

}  // namespace
}  // namespace tarvelin
