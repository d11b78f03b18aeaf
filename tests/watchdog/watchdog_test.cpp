#include "watchdog/watchdog.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "clock/format_ts.hpp"
#include "commands/dispatch.hpp"
#include "support/bounded_wait.hpp"
#include "support/folder_schtasks.hpp"
#include "support/http_server.hpp"
#include "support/process_watch.hpp"
#include "support/raw_sql.hpp"
#include "support/recording_power.hpp"
#include "support/renamed_programs.hpp"
#include "support/unprivileged_child.hpp"
#include "watchdog_fixture.hpp"

namespace tarvelin {
namespace {

using Call = testing::RecordingApp::Call;

TEST(WatchdogPeriod, IsTheIntervalButAtLeastTwoSeconds) {
    for (auto [interval, seconds] : {std::pair{0u, 2}, {1u, 2}, {2u, 2}, {3u, 3}, {60u, 60}}) {
        Settings settings;
        settings.watchdog.intervalSec = interval;
        EXPECT_EQ(watchdog_period(settings).count(), seconds) << interval;
    }
}

TEST_F(WatchdogTest, TheLoopSleepsOnePeriodBeforeEachRound) {
    store(entry("a", guarding()));
    change_settings(*config, [](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.watchdog.intervalSec = 3;
        return next;
    }).value();
    Runtime loop_runtime(2, 4);
    loop_runtime.spawn(watchdog_loop(app, loop_runtime.blocking(), state));
    const std::string lost = "fail|守护 a|进程 " + name + " 消失，但未配置拉起路径，仅记录";

    ASSERT_TRUE(manual->wait_for_sleepers(1));
    manual->advance(std::chrono::seconds(2));
    EXPECT_EQ(manual->sleepers(), 1u) << "no round before the period is over";
    manual->advance(std::chrono::seconds(1));  // round 1: a first miss
    ASSERT_TRUE(manual->advance_when_sleeping(std::chrono::seconds(3)));  // round 2: the loss is recorded
    ASSERT_TRUE(manual->wait_for_sleepers(1));
    EXPECT_EQ(records("a"), std::vector<std::string>{lost});
}

TEST_F(WatchdogTest, ASightingRemembersThePidAndANewInstanceIsRecorded) {
    const auto first = start_guarded();
    store(entry("a", guarding()));
    round();
    EXPECT_EQ(stored("a").watchdog->lastPid, first);
    EXPECT_TRUE(records("a").empty()) << "the first sighting leaves no record";
    round();
    EXPECT_TRUE(records("a").empty()) << "the same pid again leaves nothing";

    end(first);
    round();  // one missed round is tolerated
    const auto second = start_guarded();
    round();
    EXPECT_EQ(records("a"), (std::vector<std::string>{"success|守护 a|检测到进程 " + name + " 新实例（PID " +
                                                      std::to_string(second) + "）"}));
    EXPECT_EQ(stored("a").watchdog->lastPid, second);
    EXPECT_EQ(stored("a").watchdog->restartCount, 0u);
}

TEST_F(WatchdogTest, ARestartFollowsTwoMissedRoundsAndThenEverySecondRound) {
    store(entry("a", guarding(program.string())));
    round();
    EXPECT_TRUE(records("a").empty());
    round();
    auto spec = *stored("a").watchdog;
    ASSERT_TRUE(spec.lastPid);
    const auto first = *spec.lastPid;
    EXPECT_EQ(spec.restartCount, 1u);
    EXPECT_EQ(find_process(name).value().pid, first) << "the restarted program runs";
    EXPECT_EQ(records("a"), (std::vector<std::string>{"success|守护 a|进程 " + name + " 异常退出，已自动拉起（PID " +
                                                      std::to_string(first) + "，第 1/5 次）"}));

    end(first);
    pass(1);  // a cool-down of 0 still waits 1 second
    round();
    round();
    spec = *stored("a").watchdog;
    EXPECT_EQ(spec.restartCount, 2u);
    EXPECT_NE(spec.lastPid, first);
    EXPECT_EQ(records("a").size(), 2u);
}

// A program started through a link whose target has another name (as /usr/bin/python3 is a link
// to python3.11) goes by the link's name: started once, it is found and not started again.
TEST_F(WatchdogTest, AProgramStartedThroughALinkIsFoundByTheLinksName) {
    testing::RenamedPrograms programs(dir.path());
    const std::string linked = "tl-" + tag;
    also_guarded.push_back(linked);
    auto guarded = guarding(programs.link(linked).string());
    guarded.processName = linked;
    store(entry("a", guarded));
    rounds(8);
    const auto spec = *stored("a").watchdog;
    EXPECT_EQ(spec.restartCount, 1u);
    ASSERT_TRUE(spec.lastPid);
    EXPECT_EQ(records("a"), std::vector<std::string>{restarted(linked, *spec.lastPid, 1, 5)});
    EXPECT_TRUE(load_task(*db, "a").value()->enabled);
}

// A running program under its title, under a link's long name, or a script started through
// "#!/usr/bin/env sh" (which runs as "sh script") is watched, not started again.
TEST_F(WatchdogTest, AProgramIsFoundByItsTitleItsLongNameOrItsScriptsName) {
    testing::RenamedPrograms programs(dir.path());
    const std::pair<std::string, pid_t> running[] = {
        {"tt-" + tag, programs.start_titled("tt-" + tag)},
        {"tarvelin-long-link-" + tag, programs.start_through_link("tarvelin-long-link-" + tag)},
        {"ts-" + tag + ".sh", programs.start_script("ts-" + tag + ".sh", "#!/usr/bin/env sh")},
        {"tarvelin-env-script-" + tag + ".sh", programs.start_script("tarvelin-env-script-" + tag + ".sh", "#!/usr/bin/env sh")},
    };
    for (const auto& [process, pid] : running) {
        ASSERT_GT(pid, 0) << process;
        auto spec = guarding(program.string());
        spec.processName = process;
        store(entry(process, spec));
    }
    for (int i = 0; i < 4; ++i) round();
    for (const auto& [process, pid] : running) {
        EXPECT_TRUE(records(process).empty()) << process;
        EXPECT_EQ(stored(process).watchdog->lastPid, static_cast<std::uint32_t>(pid)) << process;
    }
    EXPECT_FALSE(find_process(name)) << "no program was started";
}

// A script whose name is longer than the kernel keeps runs as "/bin/sh script" under the name's
// cut: running, it is watched and nothing is started; ended, it is started once (through "#!") and
// that copy is found, so no second copy follows and the entry is never given up.
TEST_F(WatchdogTest, AScriptWithALongNameIsWatchedAndStartedOnce) {
    testing::RenamedPrograms programs(dir.path());
    const std::string script = "ws-" + tag + "-averylongscriptname.sh";
    const std::string shown = script.substr(0, kCommandNameBytes);
    also_guarded.push_back(shown);
    auto spec = guarding(programs.script(script).string());
    spec.processName = script;
    spec.maxRestarts = 3;
    store(entry("a", spec));

    const pid_t running = programs.start_script(script);
    ASSERT_GT(running, 0);
    for (int i = 0; i < 4; ++i) round();
    EXPECT_TRUE(records("a").empty());
    EXPECT_EQ(stored("a").watchdog->lastPid, static_cast<std::uint32_t>(running));

    ::kill(running, SIGKILL);
    siginfo_t ended{};
    ::waitid(P_PID, static_cast<id_t>(running), &ended, WEXITED | WNOWAIT);  // left for `programs` to reap
    rounds(8);
    const auto after = *stored("a").watchdog;
    EXPECT_EQ(after.restartCount, 1u);
    ASSERT_TRUE(after.lastPid);
    EXPECT_EQ(records("a"), std::vector<std::string>{restarted(script, *after.lastPid, 1, 3)});
    EXPECT_EQ(pids_shown_as(shown), std::vector<std::uint32_t>{*after.lastPid});
    EXPECT_EQ(find_process(script).value_or(FoundProcess{}).pid, *after.lastPid);
    EXPECT_TRUE(load_task(*db, "a").value()->enabled);
}

// An entry whose name never matches what it starts (a wrong name, or a program that runs under
// another) starts one copy and leaves it be while it runs, also when the program starts again
// while the copy outlives it (the stored pid names the copy); once that copy has ended, it starts
// the next.
TEST_F(WatchdogTest, AnEntryWhoseNameNeverMatchesKeepsOneCopyWhileItRunsAcrossStarts) {
    store(entry("a", misnamed()));
    rounds(8);
    const auto first = *stored("a").watchdog;
    EXPECT_EQ(first.restartCount, 1u);
    ASSERT_TRUE(first.lastPid);
    for (int start = 0; start < 2; ++start) {  // the program starts again: a new state on the same store
        state = std::make_shared<WatchdogState>(db, config);
        state->remote_assist = {};
        rounds(8);
    }
    EXPECT_EQ(guarded_pids(), std::vector<std::uint32_t>{*first.lastPid});
    EXPECT_EQ(*stored("a").watchdog, first);
    EXPECT_EQ(records("a").size(), 1u);

    end(*first.lastPid);
    round();
    round();
    const auto second = *stored("a").watchdog;
    EXPECT_EQ(second.restartCount, 2u);
    ASSERT_TRUE(second.lastPid);
    EXPECT_EQ(guarded_pids(), std::vector<std::uint32_t>{*second.lastPid});
}

// On a fresh start, the stored pid is the entry's process only while it is the user's own and runs
// the entry's program (its executable, or the script its interpreter runs) with the entry's
// arguments: a pid given again to another program, to the same program with other arguments, or to
// a viewer of the script, is not, and the program is started.
TEST_F(WatchdogTest, AStoredPidIsTheEntrysProcessOnlyWhileItRunsTheEntrysProgram) {
    testing::RenamedPrograms programs(dir.path());
    const auto script = programs.script("wd-script-" + tag, "#!/bin/sh -e").string();
    const std::string viewed_name = "wd-viewed-" + tag;
    const auto viewed = programs.script(viewed_name, "#!/bin/sh -e").string();
    also_guarded.push_back(viewed_name.substr(0, kCommandNameBytes));  // the copy started beside the viewer
    const auto sleeper = [](const std::string& path, const std::string& seconds) {
        return start_detached({path, {seconds}, std::nullopt, false}).value();
    };
    const auto viewer = static_cast<std::uint32_t>(programs.start("/usr/bin/tail", {"tail", "-n0", "-f", viewed}));
    struct Case {
        std::string id;
        std::string exe_path;
        std::string args;
        std::uint32_t pid;
        bool taken;
    };
    const std::vector<Case> cases{
        {"copy", program.string(), "300", sleeper(program.string(), "300"), true},
        {"script", script, "a  \"b c\"", static_cast<std::uint32_t>(programs.start(script, {script, "a", "b c"})), true},
        {"other-program", program.string(), "300", sleeper("/bin/sleep", "300"), false},
        {"other-arguments", program.string(), "300", sleeper(program.string(), "299"), false},
        {"viewer", viewed, "", viewer, false},
    };
    for (const auto& c : cases) {
        auto spec = misnamed();
        spec.exePath = c.exe_path;
        spec.args = c.args;
        spec.lastPid = c.pid;
        store(entry(c.id, spec));
    }
    rounds(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto after = *stored(c.id).watchdog;
        EXPECT_EQ(after.restartCount, c.taken ? 0u : 1u);
        EXPECT_EQ(after.lastPid == c.pid, c.taken);
    }
    for (const auto& c : cases) {
        // The others go with `programs`; the copies started meanwhile go with the fixture.
        if (c.exe_path == program.string()) end(c.pid);
    }
}

// Another user's process is never the entry's, neither by the entry's name nor by its stored pid,
// though it runs the entry's very program with its arguments: ours is started beside it, or any
// local user could keep a guarded program down. A process condition still sees it.
TEST_F(WatchdogTest, AnotherUsersProcessIsNotTheEntrys) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const pid_t theirs = testing::start_unprivileged(program.string(), {program.string(), "300"});
    ASSERT_GT(theirs, 0);
    const auto their_pid = static_cast<std::uint32_t>(theirs);
    EXPECT_EQ(find_process(name).value_or(FoundProcess{}).pid, their_pid);

    auto spec = guarding(program.string());
    spec.lastPid = their_pid;
    store(entry("a", spec));
    rounds(6);
    const auto after = *stored("a").watchdog;
    ASSERT_TRUE(after.lastPid);
    EXPECT_NE(*after.lastPid, their_pid);
    EXPECT_EQ(records("a"), std::vector<std::string>{restarted(name, *after.lastPid, 1, 5)});
    EXPECT_EQ(guarded_pids().size(), 2u) << "theirs and ours";
}

// The copy remembered within a run is known by its id and start time: once a process with another
// start time holds that id, it is not the entry's, and the program is started.
TEST_F(WatchdogTest, ARememberedCopyWhoseIdNowNamesAnotherProcessIsNotTheEntrys) {
    const auto other = start_detached({"/bin/sleep", {"300"}, std::nullopt, false}).value();
    const auto process = running_process(other).value();
    store(entry("a", misnamed()));
    state->started["a"] = ProcessIdentity{other, process.start_ticks + 1};  // the copy ended, its id given again
    round();
    round();
    const auto after = *stored("a").watchdog;
    end(other);
    EXPECT_EQ(after.restartCount, 1u);
    ASSERT_TRUE(after.lastPid);
    EXPECT_NE(*after.lastPid, other);
    EXPECT_EQ(guarded_pids(), std::vector<std::uint32_t>{*after.lastPid});
}

TEST_F(WatchdogTest, ADecisionWithinTheCoolDownDoesNothingAndResetsTheMisses) {
    auto spec = guarding(program.string());
    spec.cooldownSec = 30;
    spec.maxRestarts = 0;
    store(entry("a", spec));
    round();
    round();  // restarted at the start time
    end(*stored("a").watchdog->lastPid);
    for (int i = 0; i < 4; ++i) {  // decisions at +10 and +20 fall in the cool-down
        pass(5);
        round();
    }
    EXPECT_EQ(records("a").size(), 1u);
    EXPECT_EQ(stored("a").watchdog->restartCount, 1u);
    pass(5);
    round();  // +25: a first miss again
    EXPECT_EQ(records("a").size(), 1u);
    pass(5);
    round();  // +30: the cool-down has passed; no limit shows as 0
    const auto spec_now = *stored("a").watchdog;
    EXPECT_EQ(spec_now.restartCount, 2u);
    EXPECT_EQ(records("a").back(), "success|守护 a|进程 " + name + " 异常退出，已自动拉起（PID " +
                                       std::to_string(*spec_now.lastPid) + "，第 2/0 次）");
}

TEST_F(WatchdogTest, WithoutAProgramToStartTheLossIsOnlyRecordedEverySecondRound) {
    store(entry("a", guarding()));
    for (int i = 0; i < 4; ++i) round();
    const std::string lost = "fail|守护 a|进程 " + name + " 消失，但未配置拉起路径，仅记录";
    EXPECT_EQ(records("a"), (std::vector<std::string>{lost, lost}));
    EXPECT_TRUE(load_task(*db, "a").value()->enabled);
    EXPECT_TRUE(app->calls().empty());
}

// The remote-assistance stand-in: a script that writes its arguments to a file.
std::filesystem::path write_assist_script(const std::filesystem::path& folder) {
    const auto script = folder / "assist.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (folder / "assist.args").string() << ".tmp\nmv "
                          << (folder / "assist.args").string() << ".tmp " << (folder / "assist.args").string() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

std::string read_when_there(const std::filesystem::path& file) {
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(WatchdogTest, AtTheLimitTheEntryIsGivenUpAlertedNotifiedAndHandedToRemoteAssistance) {
    testing::HttpServer server;
    server.answer({200, "ok", {}});
    const auto script = write_assist_script(dir.path());
    change_settings(*config, [&](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.alert = {true, AlertChannel::Custom, server.url("/hook"), ""};
        next.matrix = {script.string(), " 123 456 "};
        return next;
    }).value();
    auto spec = guarding(program.string());
    spec.maxRestarts = 2;
    spec.restartCount = 2;
    store(entry("a", spec));

    round();
    round();
    EXPECT_FALSE(find_process(name)) << "no start at the limit";
    const auto rows = records("a");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "fail|守护 a|进程 " + name + " 重试耗尽（2 次拉起失败/达上限），停止守护");
    EXPECT_EQ(rows[1].substr(0, rows[1].find('|', 8)), "success|守护 a（告警）");
    EXPECT_EQ(rows[2], "success|守护 a|已自动唤起远程协助：" + script.string());

    const auto row = load_task(*db, "a").value().value();
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.lastStatus, "fail");
    EXPECT_EQ(row.lastRunAt, now());
    EXPECT_EQ(row.watchdog->restartCount, 2u) << "a give-up leaves the task JSON as it was";

    const auto body = nlohmann::json::parse(server.requests().at(0).body);
    EXPECT_EQ(body["title"], "[Tarvelin] 进程守护告警");
    EXPECT_EQ(body["content"], "进程守护失败\n任务：守护 a\n进程：" + name + "\n拉起次数：2\n时间：" + format_ts(now()) +
                                   "\n已停止守护，请人工介入。");
    EXPECT_EQ(app->calls(), (std::vector<Call>{{"notify", "砚铃 · 进程守护告警", "守护 a：" + name + " 守护已停止"}}));
    EXPECT_EQ(read_when_there(dir / "assist.args"), "--connect\n123 456\n");

    round();
    round();
    EXPECT_EQ(records("a").size(), 3u) << "a given-up entry is no longer watched";
}

// Switched on again from the page, an entry that gave up at its limit counts afresh: its program
// is started, not given up a second time.
TEST_F(WatchdogTest, AGivenUpEntrySwitchedOnStartsItsProgramAgainCountingFromZero) {
    auto spec = guarding(program.string());
    spec.maxRestarts = 1;
    spec.cooldownSec = 3600;
    store(entry("a", spec));
    round();
    round();  // started: 1/1
    end(*stored("a").watchdog->lastPid);
    pass(3600);
    round();
    round();  // given up at the limit
    ASSERT_FALSE(load_task(*db, "a").value()->enabled);
    ASSERT_EQ(app->calls().size(), 1u);

    Runtime commands(2, 4);
    const CommandEnv env{std::make_shared<AppState>(AppState{db, config}),
                         ActionEnv{commands.blocking(), app, std::make_shared<testing::RecordingPower>(), dir.path()},
                         commands, false, "1.0.0", testing::folder_schtasks(dir / "units")};
    std::promise<CommandResult> replied;
    ASSERT_TRUE(invoke_handler(env, "task_toggle", {{"id", "a"}, {"enabled", true}},
                               [&](CommandResult result) { replied.set_value(std::move(result)); }));
    const auto reply = testing::get_within(replied.get_future(), "task_toggle");
    ASSERT_TRUE(reply.ok()) << reply.error();
    const auto rearmed = load_task(*db, "a").value().value();
    EXPECT_TRUE(rearmed.enabled);
    EXPECT_EQ(rearmed.watchdog->restartCount, 0u);

    round();
    round();  // the next decision restarts
    const auto after = *stored("a").watchdog;
    ASSERT_TRUE(after.lastPid);
    EXPECT_EQ(find_process(name).value_or(FoundProcess{}).pid, *after.lastPid);
    EXPECT_EQ(after.restartCount, 1u);
    EXPECT_EQ(records("a").back(), "success|守护 a|进程 " + name + " 异常退出，已自动拉起（PID " +
                                       std::to_string(*after.lastPid) + "，第 1/1 次）");
    EXPECT_TRUE(load_task(*db, "a").value()->enabled);
    EXPECT_EQ(app->calls().size(), 1u) << "no second give-up";
}

TEST_F(WatchdogTest, AFailedStartGivesUpWithoutAlertWhenAlertsAreOff) {
    app->fail_with("no notification server");
    auto spec = guarding("  \t");
    spec.restartCount = 1;
    store(entry("a", spec));
    round();
    round();
    EXPECT_EQ(records("a"), (std::vector<std::string>{
                                "fail|守护 a|进程 " + name + " 消失且拉起失败：拉起程序不存在：",
                                "fail|守护 a|进程 " + name + " 重试耗尽（1 次拉起失败/达上限），停止守护",
                            }));
    EXPECT_FALSE(load_task(*db, "a").value()->enabled);
    EXPECT_EQ(app->calls().size(), 1u);
}

TEST_F(WatchdogTest, APausedEntryIsNotLookedAtAndAnExpiredPauseIsCleared) {
    auto spec = guarding();
    spec.pausedUntil = now() + 10;
    store(entry("a", spec));
    round();  // a first miss before the pause would be kept; here nothing is counted at all
    pass(9);
    round();
    EXPECT_EQ(stored("a").watchdog->pausedUntil, now() + 1);

    const auto pid = start_guarded();
    pass(1);  // pausedUntil == now: expired
    round();
    const auto after = *stored("a").watchdog;
    EXPECT_EQ(after.pausedUntil, std::nullopt) << "the later write-back of lastPid keeps the pause cleared";
    EXPECT_EQ(after.lastPid, pid);

    end(pid);
    round();
    EXPECT_TRUE(records("a").empty()) << "the paused rounds counted no miss";
    round();
    EXPECT_EQ(records("a").size(), 1u);
}

TEST_F(WatchdogTest, NothingHappensWhileSuspended) {
    store(entry("a", guarding()));
    round();  // first miss
    change_settings(*config, [](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.suspended = true;
        return next;
    }).value();
    for (int i = 0; i < 3; ++i) round();
    EXPECT_TRUE(records("a").empty());
    change_settings(*config, [](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.suspended = false;
        return next;
    }).value();
    round();  // second miss: the count survived the pause
    EXPECT_EQ(records("a").size(), 1u);
}

TEST_F(WatchdogTest, OneUnreadableRowStopsTheRoundAndEntriesWithoutAWatchdogPartAreSkipped) {
    Task plain = entry("plain", guarding());
    plain.watchdog.reset();
    store(plain);
    store(entry("a", guarding()));
    round();
    round();
    EXPECT_EQ(records("a").size(), 1u);
    EXPECT_TRUE(records("plain").empty());

    ASSERT_TRUE(testing::RawSql(dir / "data").exec("UPDATE tasks SET task_json = '{' WHERE id = 'plain'"));
    round();
    round();
    EXPECT_EQ(records("a").size(), 1u);
}

TEST_F(WatchdogTest, AWriteBackKeepsWhatThePageSavedAfterTheRoundReadTheEntry) {
    const auto pid = start_guarded();
    const Task read = entry("a", guarding());
    Task edited = read;
    edited.name = "renamed";
    edited.watchdog->args = "--other";
    edited.watchdog->pausedUntil = now() + 600;
    store(edited);

    auto check = check_watchdog_entry(state, rt.blocking(), app, read);
    ASSERT_TRUE(testing::block_on(rt, std::move(check)));
    const auto written = *stored("a").watchdog;
    EXPECT_EQ(stored("a").name, "renamed");
    EXPECT_EQ(written.args, "--other");
    EXPECT_EQ(written.pausedUntil, now() + 600);
    EXPECT_EQ(written.lastPid, pid);
}

TEST_F(WatchdogTest, AFailedWriteBackEndsTheCheckWithItsError) {
    start_guarded();
    store(entry("a", guarding()));
    ASSERT_TRUE(testing::RawSql(dir / "data").exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF task_json ON tasks BEGIN SELECT RAISE(ABORT, 'read only'); END"));
    auto check = check_watchdog_entry(state, rt.blocking(), app, stored("a"));
    const auto result = testing::block_on(rt, std::move(check));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read only");
}

TEST_F(WatchdogTest, TheProgramGetsItsArgumentsAndWorkingFolder) {
    const auto out = dir / "args.txt";
    const auto script = dir / "show.sh";
    std::ofstream(script) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > " << out.string() << ".tmp; mv "
                          << out.string() << ".tmp " << out.string() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir / "work");

    struct Case {
        std::string args;
        std::string workdir;
        std::string expected;
    };
    const std::vector<Case> cases{
        {R"(a "b c" d)", "", dir.path().string() + "\n"},
        {R"("")", (dir / "work").string(), (dir / "work").string() + "\n"},
        {"x  y\t\"\"z", " ", dir.path().string() + "\n"},
    };
    const std::vector<std::string> printed{"[a][b c][d]", "", "[x][y][z]"};
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::filesystem::remove(out);
        WatchdogSpec spec{name, " " + script.string() + " ", cases[i].args, cases[i].workdir, 5, 0, {}, 0, {}};
        auto pid = restart_entry_program(spec);
        ASSERT_TRUE(pid) << pid.error();
        EXPECT_EQ(read_when_there(out), cases[i].expected + printed[i]) << cases[i].args;
        EXPECT_TRUE(testing::process_ended(*pid));
        ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
    }
    std::filesystem::current_path(cwd);
}

TEST_F(WatchdogTest, AStartFailsForAMissingProgramAndForAFolder) {
    WatchdogSpec spec = guarding((dir / "missing").string());
    EXPECT_EQ(restart_entry_program(spec).error(), "拉起程序不存在：" + (dir / "missing").string());
    spec.exePath = dir.path().string();
    const auto folder = restart_entry_program(spec);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("os error"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace tarvelin
