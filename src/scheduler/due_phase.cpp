#include "scheduler/due_phase.hpp"

#include <optional>
#include <utility>

#include "clock/format_ts.hpp"
#include "config/config_store.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/log_target.hpp"
#include "scheduler/run_task.hpp"
#include "trigger/reschedule.hpp"

namespace tarvelin {
namespace {

// What the store says of one due id.
enum class Due { PassOver, Run, MadeUp };

struct Decision {
    Due due = Due::PassOver;
    Task task;
};

// A late run under the "skip" policy: its record, then the next run time. A record the store
// cannot write is kept by it and written later, so the task is rescheduled all the same.
void skip_missed_run(Store& db, const Task& task, std::int64_t planned, std::int64_t now) {
    const std::string detail = "错过执行窗口（计划 " + format_ts(planned) + "），按策略跳过";
    (void)db_insert_log(db, task.id, task.name, planned, "skipped", detail, 0, now);
    reschedule_task(db, task, false);
}

// One due id, on the blocking pool: passed over when its row changed since the query; a run
// found late is skipped or dropped here, or made up.
Result<Decision> decide(Store& db, const ConfigStore& config, const std::string& id, std::int64_t now) {
    auto loaded = load_task(db, id);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return Decision{};
    Task task = std::move(**loaded);
    if (!task.enabled || !task.nextRunAt || *task.nextRunAt > now) return Decision{};

    const std::int64_t planned = *task.nextRunAt;
    task.nextRunAt.reset();  // used up by the run, the skip or the drop that follows
    const std::int64_t lateness = now - planned;
    if (lateness <= kOnTimeSeconds) return Decision{Due::Run, std::move(task)};
    if (settings_snapshot(config).missedRunPolicy == MissedRunPolicy::Skip) {
        skip_missed_run(db, task, planned, now);
        return Decision{};
    }
    if (lateness >= kDropAfterSeconds) {
        reschedule_task(db, task, false);
        return Decision{};
    }
    return Decision{Due::MadeUp, std::move(task)};
}

}  // namespace

asio::awaitable<void> due_phase(AppState state, ActionEnv env, std::int64_t now, Result<std::vector<std::string>> due) {
    StoreHandle db = state.db;
    if (!due) {
        log_warn(kSchedulerLog, "调度 tick 异常：" + due.error());
        co_return;
    }
    for (auto& id : *due) {
        auto look = [db, config = state.config, id = std::move(id), now] { return decide(*db, *config, id, now); };
        auto decided = co_await run_blocking_result(env.blocking, std::move(look));
        if (!decided) {
            log_warn(kSchedulerLog, "调度 tick 异常：" + decided.error());
            co_return;
        }
        if (decided->due == Due::PassOver) continue;
        if (decided->due == Due::MadeUp) log_info(kSchedulerLog, "任务 " + decided->task.name + " 错过执行窗口，补执行一次");
        co_await run_task(state, env, std::move(decided->task), 0);
    }
}

}  // namespace tarvelin
