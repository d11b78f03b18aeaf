// The page's heaviest commands through the command table, as the page calls them, up to the text
// of the reply: the task list of 1,000, 10,000 and 50,000 tasks (as it stands, and after a run
// wrote its columns; and the window's whole path, from the page's call to the text the web view
// is handed) beside the bare SELECT of their rows, a page of 300 run records over 1,000,000 beside
// the bare SELECT of the same rows, an export of 10,000 records of all tasks as JSON beside the
// same as CSV, and how long a task switch waits while pages of records are read beside it. The
// bare SELECTs run in the same process on a connection of their own and take every column as our
// SQLite layer gives it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "process_cpu.hpp"
#include "commands/dispatch.hpp"
#include "config/config_store.hpp"
#include "platform/idle_memory.hpp"
#include "shell/page_calls.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/folder_schtasks.hpp"
#include "support/raw_sql.hpp"
#include "support/recording_app.hpp"
#include "support/recording_power.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

using bench::bench_task;
using bench::kTasks;

// A program's command side: a store in a temporary data folder, the runtime and the table.
struct Program {
    testing::TempDir dir;
    Runtime runtime{Runtime::default_workers(), Runtime::kBlockingThreads};
    CommandEnv env;

    Program()
        : env{open_state(dir.path()),
              ActionEnv{runtime.blocking(), std::make_shared<testing::RecordingApp>(),
                        std::make_shared<testing::RecordingPower>(), dir.path()},
              runtime, false, "1.0.0", testing::folder_schtasks(dir / "units")} {}

    static std::shared_ptr<AppState> open_state(const std::filesystem::path& folder) {
        auto db = open_store(folder);
        if (!db) std::abort();
        return std::make_shared<AppState>(
            AppState{*db, std::make_shared<ConfigStore>(folder / "settings.json", Settings{})});
    }

    CommandResult call(const std::string& name, json args) {
        std::promise<CommandResult> promise;
        auto reply = promise.get_future();
        invoke_handler(env, name, std::move(args), [&promise](CommandResult result) { promise.set_value(std::move(result)); });
        return reply.get();
    }
};

Program& task_program(int tasks) {
    static std::map<int, Program*> programs;
    Program*& program = programs[tasks];
    if (!program) {
        program = new Program;
        for (int i = 0; i < tasks; ++i) {
            if (!save_task(*program->env.state->db, bench_task(i), "task")) std::abort();
        }
    }
    return *program;
}

Program& log_program() {
    static Program* program = [] {
        auto* p = new Program;
        if (!testing::RawSql(p->dir.path()).exec(bench::fill_logs_statement())) std::abort();
        if (!save_task(*p->env.state->db, bench_task(0), "task")) std::abort();
        return p;
    }();
    return *program;
}

void BM_TaskList(benchmark::State& state) {
    Program& p = task_program(static_cast<int>(state.range(0)));
    (void)p.call("task_list", json::object());  // the store parses the tasks once, as the program does
    const double cpu = bench::process_cpu_seconds();
    for (auto _ : state) {
        auto listed = p.call("task_list", json::object());
        if (!listed) state.SkipWithError("task_list failed");
        benchmark::DoNotOptimize(listed->text());
    }
    bench::report_process_cpu(state, cpu);
}
BENCHMARK(BM_TaskList)->Arg(kTasks)->Arg(10 * kTasks)->Arg(50 * kTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the window's page calls reach of the desktop: nothing (the task list needs none of it).
class NoDesktop final : public PageDesktop {
public:
    void message(std::string, std::string, std::string, std::function<void(std::string)>) override {}
    void save(SaveDialogRequest, std::function<void(std::optional<std::string>)>) override {}
    void open(OpenDialogRequest, std::function<void(std::optional<std::vector<std::string>>)>) override {}
    Status window(WindowOp) override { return {}; }
    Status set_title(const std::string&) override { return {}; }
    void exit(int) override {}
    Status restart() override { return {}; }
    Status open_url(const std::string&) override { return {}; }
    Status reveal(const std::filesystem::path&) override { return {}; }
    Status notify(const std::string&, const std::string&) override { return {}; }
};

// The window's side of a call: the page's call admitted and handed to the command table as the
// window does, its answer made into the text the web view is handed on the thread that answers,
// and that text received on the caller's thread, as the window's main thread receives it.
struct PageWindow {
    explicit PageWindow(Program& p) : program(p) {}

    Program& program;
    NoDesktop desktop;
    PageCalls calls{build_permission_table(), {program.dir / "autostart", "/opt/t/tarvelin"}, desktop,
                    [this](std::string name, json args, Reply reply) {
                        return invoke_handler(program.env, std::move(name), std::move(args), std::move(reply));
                    }};

    std::string call(const std::string& name) {
        std::promise<std::string> promise;
        auto text = promise.get_future();
        calls.call({"main", true}, name, json::object(),
                   [&promise](Result<JsonAnswer> result) { promise.set_value(reply_text(std::move(result))); });
        return text.get();
    }
};

void BM_TaskListToTheWebView(benchmark::State& state) {
    PageWindow window(task_program(static_cast<int>(state.range(0))));
    (void)window.call("task_list");
    const double cpu = bench::process_cpu_seconds();
    for (auto _ : state) {
        const auto text = window.call("task_list");
        if (!text.starts_with("{\"ok\":[")) state.SkipWithError("task_list failed");
        benchmark::DoNotOptimize(text.data());
    }
    bench::report_process_cpu(state, cpu);
}
BENCHMARK(BM_TaskListToTheWebView)->Arg(10 * kTasks)->Arg(50 * kTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The task list when a run has written its columns since the last list (untimed): the store reads
// those columns of every row again.
void BM_TaskListAfterARun(benchmark::State& state) {
    Program& p = task_program(static_cast<int>(state.range(0)));
    (void)p.call("task_list", json::object());
    const std::string id = bench_task(0).id;
    std::int64_t at = 1700000000;
    for (auto _ : state) {
        state.PauseTiming();
        if (!db_set_last_run(*p.env.state->db, id, ++at, "success")) state.SkipWithError("run not stored");
        state.ResumeTiming();
        auto listed = p.call("task_list", json::object());
        if (!listed) state.SkipWithError("task_list failed");
        benchmark::DoNotOptimize(listed->text());
    }
}
BENCHMARK(BM_TaskListAfterARun)->Arg(kTasks)->Arg(10 * kTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the task list: the rows it shows read by the bare SELECT, every column taken.
void BM_TaskListBareSelect(benchmark::State& state) {
    Program& p = task_program(static_cast<int>(state.range(0)));
    auto conn = sql::Connection::open(p.dir / "tarvelin.db");
    if (!conn) return state.SkipWithError("no database");
    const double cpu = bench::process_cpu_seconds();
    for (auto _ : state) {
        auto stmt = conn->prepare(
            "SELECT task_json, enabled, next_run_at, last_run_at, last_status, type FROM tasks ORDER BY created_at, id");
        if (!stmt) return state.SkipWithError("prepare failed");
        std::size_t bytes = 0;
        for (auto row = stmt->step(); row && *row; row = stmt->step()) {
            bytes += stmt->text(0).value().size() + stmt->text(5).value().size();
            benchmark::DoNotOptimize(stmt->int64(1));
            benchmark::DoNotOptimize(stmt->optional_int64(2));
            benchmark::DoNotOptimize(stmt->optional_int64(3));
            benchmark::DoNotOptimize(stmt->optional_text(4));
        }
        benchmark::DoNotOptimize(bytes);
    }
    bench::report_process_cpu(state, cpu);
}
BENCHMARK(BM_TaskListBareSelect)->Arg(kTasks)->Arg(10 * kTasks)->Arg(50 * kTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogQueryFirstPageAllTasks(benchmark::State& state) {
    Program& p = log_program();
    const double cpu = bench::process_cpu_seconds();
    for (auto _ : state) {
        auto page = p.call("log_query", {{"taskId", nullptr}, {"limit", 300}, {"offset", 0}});
        if (!page) state.SkipWithError("log_query failed");
        benchmark::DoNotOptimize(page->text());
    }
    bench::report_process_cpu(state, cpu);
}
BENCHMARK(BM_LogQueryFirstPageAllTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the page of records: the same 300 rows read by the bare SELECT, every column taken.
void BM_LogQueryBareSelect(benchmark::State& state) {
    Program& p = log_program();
    auto conn = sql::Connection::open(p.dir / "tarvelin.db");
    if (!conn) return state.SkipWithError("no database");
    const double cpu = bench::process_cpu_seconds();
    for (auto _ : state) {
        auto stmt = conn->prepare(
            "SELECT id, task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count\n"
            "     FROM logs ORDER BY started_at DESC LIMIT ?1 OFFSET ?2");
        if (!stmt || !stmt->bind(1, std::int64_t{300}) || !stmt->bind(2, std::int64_t{0})) {
            return state.SkipWithError("prepare failed");
        }
        std::size_t bytes = 0;
        for (auto row = stmt->step(); row && *row; row = stmt->step()) {
            for (int text : {1, 2, 6, 7}) bytes += stmt->text_view(text).value().size();
            for (int number : {0, 3, 8}) benchmark::DoNotOptimize(stmt->int64(number));
            benchmark::DoNotOptimize(stmt->optional_int64(4));
            benchmark::DoNotOptimize(stmt->optional_int64(5));
        }
        benchmark::DoNotOptimize(bytes);
    }
    bench::report_process_cpu(state, cpu);
}
BENCHMARK(BM_LogQueryBareSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogExport10000AllTasks(benchmark::State& state, const char* format) {
    Program& p = log_program();
    const std::string file = (p.dir / "export.").string() + format;
    const double cpu = bench::process_cpu_seconds();
    for (auto _ : state) {
        auto written = p.call("log_export", {{"taskId", nullptr}, {"path", file}, {"format", format}});
        if (!written || written->text() != "10000") state.SkipWithError("log_export failed");
    }
    bench::report_process_cpu(state, cpu);
}
BENCHMARK_CAPTURE(BM_LogExport10000AllTasks, csv, "csv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LogExport10000AllTasks, json, "json")->Unit(benchmark::kMillisecond)->UseRealTime();

// A task switch while another caller reads pages of records without pause: the time is the
// switch's own; the slowest switch is a counter.
void BM_ToggleBesideLogPages(benchmark::State& state) {
    Program& p = log_program();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) (void)p.call("log_query", {{"limit", 300}, {"offset", 0}});
    });
    const std::string id = bench_task(0).id;
    double slowest = 0;
    bool on = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!p.call("task_toggle", {{"id", id}, {"enabled", on = !on}})) state.SkipWithError("toggle failed");
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                                        .count());
    }
    done = true;
    reader.join();
    state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_ToggleBesideLogPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvelin

// The heap held as the program holds it from its start.
int main(int argc, char** argv) {
    tarvelin::keep_freed_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
