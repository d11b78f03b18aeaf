#pragma once
// A scheduler under test: a real store and settings file in a temporary folder, a clock the test
// moves, a runtime, an application handle that records what reaches it, and a log file of its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "actions/execute_action.hpp"
#include "state/app_state.hpp"
#include "logging/logging.hpp"
#include "config/config_store.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/run_task.hpp"
#include "scheduler/scheduler_loop.hpp"
#include "store/store.hpp"
#include "support/block_on.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_sql.hpp"
#include "support/recording_app.hpp"
#include "support/recording_power.hpp"
#include "support/temp_dir.hpp"
#include "support/test_log.hpp"

namespace tarvelin {

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

inline asio::awaitable<bool> finished(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return true;
}

const Action kNotify{Action::Notify{"title", "body"}};
const Action kFalse{Action::Program{"/bin/false", "", "", 0, true}};
const Trigger kHourly{Trigger::Interval{3600}};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log.installed()) << log.error();
        auto opened = open_store(dir.path(), clock);
        ASSERT_TRUE(opened) << opened.error();
        state.db = *opened;
        state.config = std::make_shared<ConfigStore>(dir / "settings.json", Settings{});
    }

    // An enabled task named after its id; tasks made later are listed later.
    Task make_task(const std::string& id, Action action = kNotify, Trigger trigger = kHourly) {
        Task task;
        task.id = id;
        task.name = id;
        task.enabled = true;
        task.trigger = std::move(trigger);
        task.action = std::move(action);
        task.createdAt = task.updatedAt = ++created_;
        return task;
    }

    void save(const Task& task, const std::string& type = "task") {
        auto saved = save_task(*state.db, task, type);
        ASSERT_TRUE(saved) << saved.error();
    }

    void run(Task task, std::uint32_t attempt = 0) {
        testing::block_on(rt, finished(run_task(state, env, std::move(task), attempt)));
    }

    // Starts a run in the background, for a test that moves the clock while it goes on.
    std::future<void> start_run(Task task) {
        return std::async(std::launch::async, [this, task = std::move(task)] { run(task); });
    }

    // Runs one tick at the clock's time, given the count of earlier ticks; answers the count after it.
    std::uint64_t tick(std::uint64_t ticks) {
        auto loop = std::make_shared<SchedulerLoopState>();
        loop->ticks = ticks;
        loop->condition_tasks = condition_tasks;
        testing::block_on(rt, finished(scheduler_tick(state, env, loop)));
        return loop->ticks;
    }

    std::int64_t clock_now() const { return unix_now(*clock); }

    // Moves the clock on to the Unix time `at`.
    void move_clock_to(std::int64_t at) {
        ASSERT_GE(at, clock_now());
        clock->advance(std::chrono::seconds(at - clock_now()));
    }

    void change_settings(const std::function<void(Settings&)>& edit) {
        auto changed = tarvelin::change_settings(*state.config, [&](const Settings& current) -> Result<Settings> {
            Settings next = current;
            edit(next);
            return next;
        });
        ASSERT_TRUE(changed);
    }

    // The task's records, oldest first.
    std::vector<LogRow> records(const std::string& id) {
        auto rows = query_logs(*state.db, id, 1000, 0);
        EXPECT_TRUE(rows) << rows.error();
        if (!rows) return {};
        std::sort(rows->begin(), rows->end(), [](const LogRow& a, const LogRow& b) { return a.id < b.id; });
        return *rows;
    }

    Task stored(const std::string& id) {
        auto loaded = load_task(*state.db, id);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : Task{};
    }

    Task condition_task(const std::string& id, ConditionSpec condition, std::uint32_t duration, std::uint32_t cooldown,
                        bool enabled = true) {
        Task task = make_task(id, Action{Action::Notify{id, "body"}},
                              Trigger{Trigger::Condition{std::move(condition), duration, cooldown}});
        task.enabled = enabled;
        save(task);
        return task;
    }

    CondState cond_state(const std::string& id) {
        auto row = db_get_cond_state(*state.db, id);
        EXPECT_TRUE(row) << row.error();
        return row ? *row : CondState{};
    }

    // What reached the application handle, as "emit tasks-changed" or "notify title".
    std::vector<std::string> app_calls() const {
        std::vector<std::string> out;
        for (const auto& call : app->calls()) out.push_back(call.service + " " + call.first);
        return out;
    }

    // Every line this test logged so far.
    std::string logged_lines() const { return log.lines(); }

    testing::TestLog log;
    testing::TempDir dir;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<ConditionTasks> condition_tasks = std::make_shared<ConditionTasks>();
    Runtime rt{2, 8};
    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    ActionEnv env{rt.blocking(), app, std::make_shared<testing::RecordingPower>(), dir.path()};
    AppState state;

private:
    std::int64_t created_ = 0;
};

}  // namespace tarvelin
