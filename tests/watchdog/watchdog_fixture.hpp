#pragma once
// A watchdog over a real store in a temporary folder, a guarded program that is a copy of
// /bin/sleep under a name no other process has, and a clock the test moves by hand.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "condition/find_process.hpp"
#include "model/task_json.hpp"
#include "platform/child_process.hpp"
#include "platform/process_list.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "watchdog/watchdog.hpp"

namespace tarvelin {

class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() {
        // Detached programs end up as our children, so that the test can reap what it kills
        // (the container's first process does not).
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::filesystem::copy_file("/bin/sleep", program);
        state->remote_assist = {};
    }
    ~WatchdogTest() override {
        kill_guarded();
        for (const auto& process : also_guarded) kill_named(process);
    }

    static Task entry(const std::string& id, WatchdogSpec spec) {
        Task t;
        t.id = id;
        t.name = "守护 " + id;
        t.enabled = true;
        t.trigger = Trigger{Trigger::Interval{60}};
        t.action = Action{Action::Notify{"t", "m"}};
        t.watchdog = std::move(spec);
        return t;
    }
    WatchdogSpec guarding(std::string exe_path = "") const {
        return WatchdogSpec{name, std::move(exe_path), "300", "", 5, 0, std::nullopt, 0, std::nullopt};
    }
    // Guarding the program under a name no process has, as a wrong name or a program that runs
    // under another name does.
    WatchdogSpec misnamed() const {
        auto spec = guarding(program.string());
        spec.processName = "tarvelin-never-" + tag;
        return spec;
    }
    void store(const Task& t) { ASSERT_TRUE(save_task(*db, t, "watchdog")); }
    Task stored(const std::string& id) { return load_task(*db, id).value().value(); }

    static asio::awaitable<bool> finished(asio::awaitable<void> task) {
        co_await std::move(task);
        co_return true;
    }
    void round() { testing::block_on(rt, finished(watchdog_round(state, rt.blocking(), app))); }
    // `count` rounds, 5 seconds apart.
    void rounds(int count) {
        for (int i = 0; i < count; ++i) {
            round();
            pass(5);
        }
    }

    std::int64_t now() const { return unix_now(*manual); }
    void pass(int seconds) { manual->advance(std::chrono::seconds(seconds)); }

    // The entry's run records, oldest first, as "result|task name|detail".
    std::vector<std::string> records(const std::string& id) {
        auto rows = query_logs(*db, id, 1000, 0).value();
        std::vector<std::string> out;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            out.push_back(it->result + "|" + it->taskName + "|" + it->detail);
        }
        return out;
    }

    // The record of a restart, as "result|task name|detail".
    static std::string restarted(const std::string& process, std::uint32_t pid, std::uint32_t count,
                                 std::uint32_t limit) {
        return "success|守护 a|进程 " + process + " 异常退出，已自动拉起（PID " + std::to_string(pid) + "，第 " +
               std::to_string(count) + "/" + std::to_string(limit) + " 次）";
    }

    std::uint32_t start_guarded() {
        auto pid = start_detached({program.string(), {"300"}, std::nullopt, false});
        EXPECT_TRUE(pid) << pid.error();
        return pid ? *pid : 0;
    }
    static void end(std::uint32_t pid) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
    // The running copies of the guarded program.
    std::vector<std::uint32_t> guarded_pids() const {
        std::vector<std::uint32_t> pids;
        walk_processes([&](const ProcessEntry& p) {
            if (p.exe_name == name) pids.push_back(p.pid);
            return false;
        });
        return pids;
    }
    void kill_guarded() {
        for (auto pid : guarded_pids()) end(pid);
    }

    // The processes that the process list shows by that name, whatever find_process makes of it.
    static std::vector<std::uint32_t> pids_shown_as(const std::string& process) {
        std::vector<std::uint32_t> pids;
        walk_processes([&](const ProcessEntry& p) {
            std::string shown;
            std::getline(std::ifstream("/proc/" + std::to_string(p.pid) + "/comm"), shown);
            if (shown == process) pids.push_back(p.pid);
            return false;
        });
        return pids;
    }
    // Ends them (the watchdog's starts are ours to reap).
    static void kill_named(const std::string& process) {
        for (auto pid : pids_shown_as(process)) end(pid);
    }

    testing::TempDir dir;
    std::string tag = dir.path().filename().string().substr(std::string("tarvelin-test-").size());
    std::string name = "wd-" + tag;
    std::vector<std::string> also_guarded;  // names the watchdog may start a program under
    std::filesystem::path program = dir / name;
    std::shared_ptr<testing::ManualClock> manual = std::make_shared<testing::ManualClock>();
    StoreHandle db = open_store(dir / "data", manual).value();
    std::shared_ptr<ConfigStore> config = std::make_shared<ConfigStore>(dir / "settings.json", Settings{});
    std::shared_ptr<WatchdogState> state = std::make_shared<WatchdogState>(db, config);
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    Runtime rt{2, 4};
};

}  // namespace tarvelin
