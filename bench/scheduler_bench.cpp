// What the loops cost while nothing is due, and how fast runs that start their dependents go.
//
// Idle: none or 1,000 enabled scheduled tasks, none due, or 200 condition tasks that hold at every
// look and never fire (a process that is gone, a file that is there), both loops running on a
// runtime of the program's size; the share of one core the process uses over a window of wall
// time (TARVELIN_IDLE_SECONDS, 2 by default so the test command stays short) and its thread
// count. The run with no tasks is the floor.
//
// Runs: one task whose run succeeds, among N stored tasks of which two depend on it; a run
// includes its two dependent runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/config_store.hpp"
#include "process_cpu.hpp"
#include "scheduler/run_task.hpp"
#include "scheduler/scheduler_loop.hpp"
#include "store/store.hpp"
#include "support/block_on.hpp"
#include "support/recording_app.hpp"
#include "support/recording_power.hpp"
#include "support/temp_dir.hpp"
#include "watchdog/watchdog.hpp"

namespace tarvelin {
namespace {

constexpr std::int64_t kFarFuture = 4000000000;

Task bench_task(const std::string& id, std::int64_t created) {
    return Task{id, "任务 " + id, true, Trigger{Trigger::Interval{3600}}, Action{Action::Notify{"t", "m"}}, 0, 30, 0,
                false, {}, OnFailure::Skip, std::nullopt, kFarFuture, std::nullopt, std::nullopt, created, created};
}

// Met at every look, and never held long enough to fire.
Task condition_task(const std::string& id, std::int64_t created, ConditionSpec condition) {
    Task task = bench_task(id, created);
    task.trigger = Trigger{Trigger::Condition{std::move(condition), 1000000000, 0}};
    task.nextRunAt = std::nullopt;
    return task;
}

Task process_condition_task(const std::string& id, std::int64_t created) {
    return condition_task(id, created, {ConditionSpec::Process{"tarvelin-no-such-process-" + id, ProcessState::Gone}});
}

Task file_condition_task(const std::string& id, std::int64_t created) {
    return condition_task(id, created, {ConditionSpec::File{"/proc/self", FileEvent::Appear}});
}

using MakeTask = Task (*)(const std::string& id, std::int64_t created);

struct Stored {
    testing::TempDir dir;
    AppState state;
    explicit Stored(int tasks, MakeTask make = &bench_task) {
        auto db = open_store(dir.path());
        if (!db) std::abort();
        state = AppState{*db, std::make_shared<ConfigStore>(dir / "settings.json", Settings{})};
        for (int i = 0; i < tasks; ++i) {
            if (!save_task(*state.db, make("t" + std::to_string(i), i), "task")) std::abort();
        }
    }
};

int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

int idle_seconds() {
    const char* text = std::getenv("TARVELIN_IDLE_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 2;
}

void BM_IdleLoops(benchmark::State& state, MakeTask make) {
    Stored stored(static_cast<int>(state.range(0)), make);
    Runtime rt;
    auto app = std::make_shared<testing::RecordingApp>();
    ActionEnv env{rt.blocking(), app, std::make_shared<testing::RecordingPower>(), stored.dir.path()};
    rt.spawn(scheduler_loop(stored.state, env));
    rt.spawn(watchdog_loop(app, rt.blocking(), std::make_shared<WatchdogState>(stored.state.db, stored.state.config)));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the first ticks and start-up

    const int window = idle_seconds();
    double used = 0;
    for (auto _ : state) {
        const double before = bench::process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(window));
        used = bench::process_cpu_seconds() - before;
    }
    state.counters["core_percent"] = used / window * 100;
    state.counters["threads"] = thread_count();
}
BENCHMARK_CAPTURE(BM_IdleLoops, scheduled, &bench_task)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleLoops, process_conditions, &process_condition_task)
    ->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleLoops, file_conditions, &file_condition_task)
    ->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RunWithTwoDependents(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    Stored stored(tasks);
    for (const char* id : {"dep-1", "dep-2"}) {
        Task dependent = bench_task(id, tasks);
        dependent.dependsOn = {"t0"};
        if (!save_task(*stored.state.db, dependent, "task")) std::abort();
    }
    Runtime rt;
    ActionEnv env{rt.blocking(), std::make_shared<testing::RecordingApp>(),
                  std::make_shared<testing::RecordingPower>(), stored.dir.path()};
    const Task root = bench_task("t0", 0);
    auto run_once = [&]() -> asio::awaitable<bool> {
        co_await run_task(stored.state, env, root, 0);
        co_return true;
    };
    for (auto _ : state) testing::block_on(rt, run_once());
    state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunWithTwoDependents)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvelin

BENCHMARK_MAIN();
