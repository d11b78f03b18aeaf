// Reading and writing a typical stored task, beside a general JSON parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "model/task_json.hpp"

namespace {

// A weekly trigger, a backup action, a watchdog part and three prerequisites.
const std::string kTask = R"({"id":"5b0c6f0e-6a3c-4f7e-9d2a-1c9f4e2b7a10","name":"每周备份 文档",)"
                          R"("enabled":true,"trigger":{"kind":"weekly","time":"08:30","weekdays":[1,3,5]},)"
                          R"("action":{"kind":"backup","src":"C:\\Users\\me\\Documents","dest":"D:\\Backups",)"
                          R"("mode":"incremental","keep":7,"compress":true,"password":"secret"},"retryCount":2,)"
                          R"("retryDelaySec":30,"timeoutSec":3600,"alertOnFail":true,)"
                          R"("dependsOn":["0d6f5e1a-0000-4000-8000-000000000001","0d6f5e1a-0000-4000-8000-000000000002",)"
                          R"("0d6f5e1a-0000-4000-8000-000000000003"],"onFailure":"skip",)"
                          R"("watchdog":{"processName":"backup-agent.exe","exePath":"C:\\Tools\\backup-agent.exe",)"
                          R"("args":"--quiet","workdir":"C:\\Tools","maxRestarts":5,"cooldownSec":30,"pausedUntil":null,)"
                          R"("restartCount":0,"lastPid":4312},"nextRunAt":1765872600,"lastRunAt":1765354200,)"
                          R"("lastStatus":"success","createdAt":1764000000,"updatedAt":1765354300})";

// Times turning the stored text into a task, and reports throughput in bytes per second through
// the byte count set after the loop.
void BM_TaskFromJson(benchmark::State& state) {
    for (auto _ : state) {
        auto task = tarvelin::task_from_json(kTask);
        // DoNotOptimize keeps the result alive so the call cannot be dropped as unused.
        benchmark::DoNotOptimize(task);
    }
    // Bytes are the iteration count times the length of kTask, cast to the signed 64-bit type the
    // counter takes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTask.size()));
}
BENCHMARK(BM_TaskFromJson);

// The same text parsed into a general JSON value, with the same byte count, so the two throughputs
// compare directly.
void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(kTask);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTask.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_TaskFromValue(benchmark::State& state) {
    // Parsed once before the loop, so only the step from a parsed value to a task is timed.
    const auto value = nlohmann::json::parse(kTask);
    for (auto _ : state) {
        auto task = tarvelin::task_from_value(value);
        benchmark::DoNotOptimize(task);
    }
}
BENCHMARK(BM_TaskFromValue);

void BM_TaskSerialize(benchmark::State& state) {
    // The task is built once outside the timed loop, so only writing it out is measured.
    const auto task = tarvelin::task_from_json(kTask);
    for (auto _ : state) {
        // value() relies on kTask having parsed into a task.
        auto text = tarvelin::task_serialize(task.value());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TaskSerialize);

}  // namespace
// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
