#pragma once
// The rows the store benchmarks work on: tasks as the page saves them and a filled run history.
#include <string>

#include "model/task.hpp"

namespace tarvelin::bench {

constexpr int kTasks = 1000;
constexpr int kLogRows = 1000000;
constexpr int kLogTasks = 100;  // so one task holds 10,000 records

inline Task bench_task(int i) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    return Task{id, "备份任务 " + std::to_string(i), true, Trigger{Trigger::Daily{"08:30"}},
                Action{Action::Program{"/opt/tools/tool", "--quiet --all", "/opt/tools", 600, true}}, 2, 30, 600,
                true, {}, OnFailure::Skip, std::nullopt, 1700000000 + i, 1699990000, "success", 1690000000 + i,
                1690000000 + i};
}

// One statement inside one implicit transaction, rows grouped by task so that the index grows
// at its end; the start times still interleave the tasks as real records do.
inline std::string fill_logs_statement() {
    const std::string per_task = std::to_string(kLogRows / kLogTasks);
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kLogRows - 1) +
           ")\n"
           "INSERT INTO logs (task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count)\n"
           "SELECT 'task-' || (i / " + per_task + "), '任务 ' || (i / " + per_task + "),\n"
           "       1700000000 + (i % " + per_task + ") * " + std::to_string(kLogTasks) + " + i / " + per_task + ",\n"
           "       1700000003 + (i % " + per_task + ") * " + std::to_string(kLogTasks) + " + i / " + per_task + ",\n"
           "       3000, 'success', '退出码 0；输出：ok', 0 FROM n";
}

}  // namespace tarvelin::bench
