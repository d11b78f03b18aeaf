// Cost of the next-run rules for each trigger kind, of asking the system's zone (every schedule
// and time text does), and of process lookups against the live process list beside their floor,
// a plain walk of the executable links: one lookup alone (the watchdog's), and the one snapshot a
// condition phase shares among its process conditions.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <string>

#include "clock/local_zone.hpp"
#include "condition/find_process.hpp"
#include "trigger/next_run.hpp"

namespace tarvelin {
namespace {

// 2025-04-01 00:00:00 UTC: a 30-day month, so a monthly trigger on the 31st scans to May.
const Instant kNow{std::chrono::seconds{1'743'465'600}};

void run_next(benchmark::State& state, const Trigger& trigger) {
    const auto& zone = *find_zone("Europe/Berlin");
    for (auto _ : state) benchmark::DoNotOptimize(next_run(trigger, kNow, zone));
}

void BM_NextRunOnce(benchmark::State& s) { run_next(s, {Trigger::Once{"2030-01-02 03:04:05"}}); }
void BM_NextRunDaily(benchmark::State& s) { run_next(s, {Trigger::Daily{"08:00"}}); }
void BM_NextRunWeekly(benchmark::State& s) { run_next(s, {Trigger::Weekly{"08:00", {7}}}); }
// Only the 31st counts: the scan looks at 61 dates before May 31st and resolves one.
void BM_NextRunMonthly31st(benchmark::State& s) { run_next(s, {Trigger::Monthly{"08:00", {31}}}); }
// No listed day exists: the full 93-day scan with nothing found.
void BM_NextRunMonthlyFullScan(benchmark::State& s) { run_next(s, {Trigger::Monthly{"08:00", {0, 32}}}); }
void BM_NextRunInterval(benchmark::State& s) { run_next(s, {Trigger::Interval{60}}); }
void BM_NextRunBoot(benchmark::State& s) { run_next(s, {Trigger::Boot{30}}); }

BENCHMARK(BM_NextRunOnce);
BENCHMARK(BM_NextRunDaily);
BENCHMARK(BM_NextRunWeekly);
BENCHMARK(BM_NextRunMonthly31st);
BENCHMARK(BM_NextRunMonthlyFullScan);
BENCHMARK(BM_NextRunInterval);
BENCHMARK(BM_NextRunBoot);

// The zone of /etc/localtime, unchanged since the last call: the checks that it is still the same.
void BM_LocalZoneUnchanged(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(&system_zone("/etc/localtime"));
}
BENCHMARK(BM_LocalZoneUnchanged);

// The floor of a process lookup: the process list read as plainly as it can be, each process's
// executable link and nothing else.
void BM_PlainExeLinkWalk(benchmark::State& state) {
    std::array<char, 4096> target;
    for (auto _ : state) {
        DIR* dir = ::opendir("/proc");
        if (!dir) return state.SkipWithError("no /proc");
        std::size_t linked = 0;
        while (const dirent* d = ::readdir(dir)) {
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            const std::string link = std::string(d->d_name) + "/exe";
            linked += ::readlinkat(::dirfd(dir), link.c_str(), target.data(), target.size()) > 0;
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(linked);
    }
}
BENCHMARK(BM_PlainExeLinkWalk)->Unit(benchmark::kMicrosecond);

// A name no process has, so every lookup walks the whole list.
void BM_FindProcessMissing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(find_process("Tarvelin-No-Such-Process.exe"));
}
BENCHMARK(BM_FindProcessMissing)->Unit(benchmark::kMicrosecond);

// What a condition phase pays for its process conditions: one snapshot, then one lookup per
// condition. A name that runs is found among the executable links; a name no process has also
// needs the names of the processes without a readable link (kernel threads, other users').
void BM_ProcessSnapshotFinding(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = ProcessSnapshot::take();
        for (std::int64_t k = 0; k < state.range(0); ++k) benchmark::DoNotOptimize(snapshot.running("trigger_bench"));
    }
}
BENCHMARK(BM_ProcessSnapshotFinding)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_ProcessSnapshotMissing(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = ProcessSnapshot::take();
        for (std::int64_t k = 0; k < state.range(0); ++k)
            benchmark::DoNotOptimize(snapshot.running("Tarvelin-No-Such-Process.exe"));
    }
}
BENCHMARK(BM_ProcessSnapshotMissing)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvelin

BENCHMARK_MAIN();
