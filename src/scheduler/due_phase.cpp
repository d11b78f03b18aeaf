#include "scheduler/due_phase.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "logging/logging.hpp"
#include "clock/format_ts.hpp"
#include "config/config_store.hpp"
#include "scheduler/clock.hpp"
#include "scheduler/read_rows.hpp"
#include "scheduler/run_task.hpp"
#include "trigger/reschedule.hpp"

namespace tarvelin {
namespace {

constexpr std::string_view kSelectDue =
    "SELECT id FROM tasks\n"
    "     WHERE enabled = 1 AND type = 'task' AND next_run_at IS NOT NULL AND next_run_at <= ?1\n"
    "     ORDER BY next_run_at LIMIT ?2";

// A late run under the "skip" policy: its record, then the next run time. A failed record
// leaves the task unscheduled, so it is found late again at the next tick.
Status skip_missed_run(Store& db, const Task& task, std::int64_t planned, std::int64_t now) {
    const std::string detail = "错过执行窗口（计划 " + format_ts(planned) + "），按策略跳过";
    if (auto logged = db_insert_log(db, task.id, task.name, planned, "skipped", detail, 0, now); !logged) {
        return logged;
    }
    reschedule_task(db, task, false);
    return {};
}

// One due id: passed over when its row changed since the query, else run, skipped or dropped.
asio::awaitable<Status> handle_due(AppState state, ActionEnv env, std::string id, std::int64_t now) {
    auto loaded = load_task(*state.db, id);
    if (!loaded) co_return fail(loaded.error());
    if (!*loaded) co_return Status{};
    Task task = std::move(**loaded);
    if (!task.enabled || !task.nextRunAt || *task.nextRunAt > now) co_return Status{};

    const std::int64_t planned = *task.nextRunAt;
    const std::int64_t lateness = now - planned;
    if (lateness > kOnTimeSeconds) {
        const Settings settings = settings_snapshot(*state.config);
        if (settings.missedRunPolicy == MissedRunPolicy::Skip) co_return skip_missed_run(*state.db, task, planned, now);
        if (lateness >= kDropAfterSeconds) {
            reschedule_task(*state.db, task, false);
            co_return Status{};
        }
        log_info(kSchedulerLog, "任务 " + task.name + " 错过执行窗口，补执行一次");
    }
    co_await run_task(std::move(state), std::move(env), std::move(task), 0);
    co_return Status{};
}

}  // namespace

Result<std::vector<std::string>> select_due(Store& db, std::int64_t now) {
    return db.with_connection([&](sql::Connection& conn) -> Result<std::vector<std::string>> {
        auto stmt = conn.prepare(kSelectDue);
        if (!stmt) return fail(stmt.error());
        if (auto bound = stmt->bind(1, now); !bound) return fail(bound.error());
        if (auto bound = stmt->bind(2, kDuePerTick); !bound) return fail(bound.error());
        return read_rows<std::string>(*stmt, [](const sql::Statement& row) { return row.text(0); });
    });
}

asio::awaitable<void> due_phase(AppState state, ActionEnv env, std::int64_t now) {
    auto due = select_due(*state.db, now);
    if (!due) {
        log_warn(kSchedulerLog, "调度 tick 异常：" + due.error());
        co_return;
    }
    for (auto& id : *due) {
        const Status handled = co_await handle_due(state, env, std::move(id), now);
        if (!handled) {
            log_warn(kSchedulerLog, "调度 tick 异常：" + handled.error());
            co_return;
        }
    }
}

}  // namespace tarvelin
