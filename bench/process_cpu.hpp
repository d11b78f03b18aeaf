#pragma once
// CPU time of the whole process, every thread counted: the measure for work that other threads
// (the runtime's workers, the blocking pool) do, which wall time only shows with their waits.
#include <time.h>

#include <benchmark/benchmark.h>

namespace tarvelin::bench {

inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reports the process's CPU time per iteration since `start` as the counter "cpu_ms".
inline void report_process_cpu(benchmark::State& state, double start) {
    const double iterations = static_cast<double>(state.iterations());
    if (iterations > 0) state.counters["cpu_ms"] = (process_cpu_seconds() - start) * 1000 / iterations;
}

}  // namespace tarvelin::bench
