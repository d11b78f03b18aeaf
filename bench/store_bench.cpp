// Cost of the store operations at the sizes the program meets: single task writes and reads,
// listing 1,000 tasks, writing the 1,000 run records kept through a full disk, pages of run
// records over a table of 1,000,000 rows, and the part of the start that grows with the tasks
// (opening the store, checking what the start reads and restoring every next run time) for
// 10,000 tasks, with and without a run history of 1,000,000 records, beside its floor, the same
// for none, and beside a quick check of the whole file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "bench_rows.hpp"
#include "store/store.hpp"
#include "support/raw_sql.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using bench::bench_task;
using bench::kTasks;

struct BenchStore {
    testing::TempDir dir;
    StoreHandle db;
    explicit BenchStore(const char* name, void (*fill)(Store&, const std::filesystem::path&) = nullptr) {
        auto opened = open_store(dir / name);
        if (!opened) std::abort();
        db = *opened;
        if (fill) fill(*db, dir / name);
    }
};

Store& task_store() {
    static BenchStore store("tasks", [](Store& db, const std::filesystem::path&) {
        for (int i = 0; i < kTasks; ++i) {
            if (!save_task(db, bench_task(i), "task")) std::abort();
        }
    });
    return *store.db;
}

Store& log_store() {
    static BenchStore store("logs", [](Store&, const std::filesystem::path& folder) {
        if (!testing::RawSql(folder).exec(bench::fill_logs_statement())) std::abort();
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

// A data folder holding `tasks` enabled scheduled tasks and, with `logs`, the filled run history.
void fill_start_folder(const std::filesystem::path& folder, std::int64_t tasks, bool logs) {
    auto db = open_store(folder);
    if (!db) std::abort();
    for (int i = 0; i < tasks; ++i) {
        if (!save_task(**db, bench_task(i), "task")) std::abort();
    }
    if (logs && !testing::RawSql(folder).exec(bench::fill_logs_statement())) std::abort();
}

// Opening the store, checking what a start reads and restoring the schedules, as the setup step
// does, on a data folder that holds `range(0)` enabled scheduled tasks and, when `range(1)` is 1,
// the run history of 1,000,000 records; the store is opened afresh, so the tasks are read afresh
// as at a start.
void BM_StartStoreSteps(benchmark::State& state) {
    testing::TempDir dir;
    fill_start_folder(dir.path(), state.range(0), state.range(1) == 1);
    for (auto _ : state) {
        auto db = open_store(dir.path());
        if (!db) return state.SkipWithError("open failed");
        if (!db_check_whole(**db)) return state.SkipWithError("check failed");
        restore_schedules(**db, (*db)->clock().now());
    }
}
BENCHMARK(BM_StartStoreSteps)
    ->Args({0, 0})
    ->Args({10 * kTasks, 0})
    ->Args({10 * kTasks, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The start's check alone, on a store opened once, beside the quick check of the whole file that
// it stands for: what it leaves out is the run records.
void BM_StartCheck(benchmark::State& state) {
    testing::TempDir dir;
    fill_start_folder(dir.path(), state.range(0), state.range(1) == 1);
    auto db = open_store(dir.path());
    if (!db) return state.SkipWithError("open failed");
    for (auto _ : state) {
        if (!db_check_whole(**db)) return state.SkipWithError("check failed");
    }
}
BENCHMARK(BM_StartCheck)->Args({10 * kTasks, 0})->Args({10 * kTasks, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// SQLite's quick check of the whole file, the run records included, on the same folders.
void BM_WholeFileQuickCheck(benchmark::State& state) {
    testing::TempDir dir;
    fill_start_folder(dir.path(), state.range(0), state.range(1) == 1);
    for (auto _ : state) {
        testing::RawSql raw(dir.path());
        if (raw.texts("PRAGMA quick_check") != std::vector<std::string>{"ok"}) return state.SkipWithError("damaged");
    }
}
BENCHMARK(BM_WholeFileQuickCheck)->Args({10 * kTasks, 0})->Args({10 * kTasks, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The run records kept while the disk was full (the most the store keeps), written once it takes
// them again, each in a statement of its own, as the tick after the disk was freed writes them.
void BM_WriteKeptRecords(benchmark::State& state) {
    BenchStore s("kept");
    testing::RawSql raw(s.dir / "kept");
    for (auto _ : state) {
        state.PauseTiming();
        if (!raw.exec("CREATE TRIGGER full BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"))
            return state.SkipWithError("trigger failed");
        for (std::int64_t at = 0; at < 1000; ++at) (void)db_insert_log(*s.db, "task-1", "任务 1", at, "success", "退出码 0", 0, at + 2);
        if (!raw.exec("DROP TRIGGER full")) return state.SkipWithError("trigger failed");
        state.ResumeTiming();
        if (db_save_unsaved_records(*s.db).written != 1000) return state.SkipWithError("not all written");
    }
}
BENCHMARK(BM_WriteKeptRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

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
