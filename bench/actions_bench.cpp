// Speed of the executors that start children, and of one alert round trip on the loopback.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "actions/program.hpp"
#include "actions/webhook.hpp"
#include "support/block_on.hpp"
#include "support/http_server.hpp"

namespace tarvelin {
namespace {

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

ActionOutcome run_program(Runtime& rt, Action::Program program) {
    return testing::block_on(rt, action_program(rt.blocking(), std::move(program)));
}

void BM_SpawnAndWaitTrivialProgram(benchmark::State& state) {
    Runtime rt(2, 2);
    for (auto _ : state) {
        auto outcome = run_program(rt, {"/bin/true", "", "", 0, true});
        if (!outcome.ok) state.SkipWithError(outcome.detail.c_str());
    }
}
BENCHMARK(BM_SpawnAndWaitTrivialProgram)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100 MB through the child's stdout: the executor keeps only a bounded tail, so its peak memory
// must not grow with the output.
void BM_Program100MBStdout(benchmark::State& state) {
    constexpr long kBytes = 100L * 1000 * 1000;
    Runtime rt(2, 2);
    const long before = max_rss_kib();
    for (auto _ : state) {
        auto outcome = run_program(rt, {"/usr/bin/head", "-c " + std::to_string(kBytes) + " /dev/zero", "", 0, true});
        if (!outcome.ok) state.SkipWithError(outcome.detail.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["peak_rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
}
BENCHMARK(BM_Program100MBStdout)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlertRoundTrip(benchmark::State& state) {
    testing::HttpServer server;
    server.answer({200, R"({"errcode":0,"errmsg":"ok"})", {}});
    const AlertSettings alert{true, AlertChannel::Wecom, server.url("/send?key=bench"), ""};
    for (auto _ : state) {
        auto result = send_alert_now(*real_clock(), alert, "[Tarvelin] 任务失败", "任务「基准」执行失败");
        if (!result.ok) state.SkipWithError(result.text.c_str());
    }
}
BENCHMARK(BM_AlertRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tarvelin

BENCHMARK_MAIN();
