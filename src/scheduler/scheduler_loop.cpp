#include "scheduler/scheduler_loop.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_store.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/due_phase.hpp"
#include "scheduler/log_target.hpp"

namespace tarvelin {

namespace {

// What one trip to the blocking pool finds as a tick begins: whether the next run times and the
// run records that could not be written before are written now, the due ids and, on a condition
// tick with nothing due, the condition tasks too, since no run comes between the two reads then.
// An idle tick so costs one hand-over to the pool and back.
struct TickStart {
    Status unsaved;
    UnsavedRecords records;
    Result<std::vector<std::string>> due;
    std::optional<Result<std::vector<Task>>> conditions;
};

TickStart start_tick(Store& db, std::int64_t now, ConditionTasks* known) {
    Status unsaved = db_save_unsaved_next_runs(db);
    UnsavedRecords records = db_save_unsaved_records(db);
    TickStart start{std::move(unsaved), std::move(records), db_due_task_ids(db, now, kDuePerTick), std::nullopt};
    if (known && start.due && start.due->empty()) start.conditions = known->look(db);
    return start;
}

// Once per stretch of ticks that cannot write them, not at every tick.
void report_unsaved(SchedulerLoopState& loop, const Status& unsaved) {
    if (!unsaved && !loop.unsaved_reported) {
        log_warn(kSchedulerLog, "下次执行时间未能保存，稍后重试：" + unsaved.error());
        loop.unsaved_reported = true;
    } else if (unsaved && loop.unsaved_reported) {
        log_info(kSchedulerLog, "下次执行时间已补存");
        loop.unsaved_reported = false;
    }
}

// The kept records are all written; those dropped from the full keep are counted.
void report_records_written(std::size_t dropped) {
    log_info(kSchedulerLog, dropped == 0 ? std::string("运行记录已补存")
                                         : "运行记录已补存，最早的 " + std::to_string(dropped) + " 条因暂存已满未能保存");
}

// Once when records begin to be kept, and once when the store has written them all, however
// they were written.
void report_unsaved_records(SchedulerLoopState& loop, const UnsavedRecords& records) {
    if (records.written + records.kept + records.dropped > 0 && !loop.records_reported) {
        log_warn(kSchedulerLog, "运行记录未能保存，稍后补存：" + records.failure);
        loop.records_reported = true;
    }
    if (records.kept == 0 && loop.records_reported) {
        report_records_written(records.dropped);
        loop.records_reported = false;
    }
}

}  // namespace

void save_kept_records_at_end(Store& db) {
    const UnsavedRecords records = db_save_unsaved_records(db);
    if (records.kept > 0) {
        log_warn(kSchedulerLog, "程序结束，" + std::to_string(records.kept + records.dropped) +
                                    " 条运行记录未能保存：" + records.failure);
    } else if (records.written + records.dropped > 0) {
        report_records_written(records.dropped);
    }
}

asio::awaitable<void> scheduler_tick(AppState state, ActionEnv env, std::shared_ptr<SchedulerLoopState> loop) {
    if (settings_snapshot(*state.config).suspended) co_return;
    StoreHandle db = state.db;
    const bool condition_tick = loop->ticks % 2 == 1;
    const std::int64_t now = unix_now(db->clock());
    auto look = [db, now, known = condition_tick ? loop->condition_tasks : nullptr] {
        return start_tick(*db, now, known.get());
    };
    auto start = co_await run_blocking(env.blocking, std::move(look));
    if (!start) co_return;  // the pool is stopping with the program
    report_unsaved(*loop, start->unsaved);
    report_unsaved_records(*loop, start->records);
    co_await due_phase(state, env, now, std::move(start->due));
    if (condition_tick) {
        co_await condition_phase(state, env, loop->condition_tasks, unix_now(db->clock()), std::move(start->conditions));
    }
    ++loop->ticks;
}

asio::awaitable<void> scheduler_loop(AppState state, ActionEnv env) {
    constexpr auto kPeriod = std::chrono::seconds(1);
    Clock& clock = state.db->clock();
    auto loop = std::make_shared<SchedulerLoopState>();
    auto next = clock.monotonic();
    for (;;) {
        co_await clock.sleep_until(next);
        co_await scheduler_tick(state, env, loop);
        next += kPeriod;
        if (const auto now = clock.monotonic(); next < now) next = now;
    }
}

}  // namespace tarvelin
