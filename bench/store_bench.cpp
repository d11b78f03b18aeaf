// Cost of the store operations at the sizes the program meets: single task writes and reads,
// listing 1,000 tasks, and pages of run records over a table of 1,000,000 rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

constexpr int kTasks = 1000;
constexpr int kLogRows = 1000000;
constexpr int kLogTasks = 100;  // so one task holds 10,000 records

Task bench_task(int i) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    return Task{id, "备份任务 " + std::to_string(i), true, Trigger{Trigger::Daily{"08:30"}},
                Action{Action::Program{"C:\\Tools\\tool.exe", "--quiet --all", "C:\\Tools", 600, true}}, 2, 30, 600,
                true, {}, OnFailure::Skip, std::nullopt, 1700000000 + i, 1699990000, "success", 1690000000 + i,
                1690000000 + i};
}

struct BenchStore {
    testing::TempDir dir;
    StoreHandle db;
    explicit BenchStore(const char* name, void (*fill)(Store&) = nullptr) {
        auto opened = open_store(dir / name);
        if (!opened) std::abort();
        db = *opened;
        if (fill) fill(*db);
    }
};

Store& task_store() {
    static BenchStore store("tasks", [](Store& db) {
        for (int i = 0; i < kTasks; ++i) {
            if (!save_task(db, bench_task(i), "task")) std::abort();
        }
    });
    return *store.db;
}

// One statement inside one implicit transaction, rows grouped by task so that the index grows
// at its end; the start times still interleave the tasks as real records do.
Store& log_store() {
    static BenchStore store("logs", [](Store& db) {
        const std::string per_task = std::to_string(kLogRows / kLogTasks);
        const std::string fill =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kLogRows - 1) + ")\n"
            "INSERT INTO logs (task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count)\n"
            "SELECT 'task-' || (i / " + per_task + "), '任务 ' || (i / " + per_task + "),\n"
            "       1700000000 + (i % " + per_task + ") * " + std::to_string(kLogTasks) + " + i / " + per_task + ",\n"
            "       1700000003 + (i % " + per_task + ") * " + std::to_string(kLogTasks) + " + i / " + per_task + ",\n"
            "       3000, 'success', '退出码 0；输出：ok', 0 FROM n";
        auto filled = db.with_connection([&](sql::Connection& conn) { return conn.execute_batch(fill.c_str()); });
        if (!filled) std::abort();
    });
    return *store.db;
}

void BM_SaveTask(benchmark::State& state) {
    BenchStore s("save");
    int i = 0;
    for (auto _ : state) {
        if (!save_task(*s.db, bench_task(i++ % kTasks), "task")) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveTask);

void BM_LoadTask(benchmark::State& state) {
    Store& db = task_store();
    const std::string id = bench_task(kTasks / 2).id;
    for (auto _ : state) benchmark::DoNotOptimize(load_task(db, id));
}
BENCHMARK(BM_LoadTask);

void BM_InsertLog(benchmark::State& state) {
    BenchStore s("insert");
    std::int64_t t = 1700000000;
    for (auto _ : state) {
        ++t;
        if (!db_insert_log(*s.db, "task-1", "任务 1", t, "success", "退出码 0", 0, t + 2)) {
            state.SkipWithError("insert failed");
        }
    }
}
BENCHMARK(BM_InsertLog);

void BM_ListTasks1000(benchmark::State& state) {
    Store& db = task_store();
    for (auto _ : state) {
        auto listed = db_list_tasks(db);
        if (!listed || listed->size() != kTasks) state.SkipWithError("list failed");
    }
}
BENCHMARK(BM_ListTasks1000)->Unit(benchmark::kMillisecond);

void query_page(benchmark::State& state, const std::optional<std::string>& task, std::uint32_t limit) {
    Store& db = log_store();
    for (auto _ : state) {
        auto rows = query_logs(db, task, limit, 0);
        if (!rows || rows->size() != limit) state.SkipWithError("query failed");
    }
}

void BM_QueryLogsPageAllTasks(benchmark::State& state) { query_page(state, std::nullopt, 300); }
BENCHMARK(BM_QueryLogsPageAllTasks)->Unit(benchmark::kMillisecond);

void BM_QueryLogsPageOneTask(benchmark::State& state) { query_page(state, "task-7", 300); }
BENCHMARK(BM_QueryLogsPageOneTask)->Unit(benchmark::kMillisecond);

void BM_QueryLogsExportAllTasks(benchmark::State& state) { query_page(state, std::nullopt, 10000); }
BENCHMARK(BM_QueryLogsExportAllTasks)->Unit(benchmark::kMillisecond);

void BM_QueryLogsExportOneTask(benchmark::State& state) { query_page(state, "task-7", 10000); }
BENCHMARK(BM_QueryLogsExportOneTask)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvelin

BENCHMARK_MAIN();
