// Cost of the next-run rules for each trigger kind, of asking the system's zone (every schedule
// and time text does), and of one process lookup against the live process list (a process
// condition does one every two seconds per task).
#include <benchmark/benchmark.h>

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

// A name no process has, so every lookup walks the whole list.
void BM_FindProcessMissing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(find_process("Tarvelin-No-Such-Process.exe"));
}
BENCHMARK(BM_FindProcessMissing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvelin

BENCHMARK_MAIN();
