#include "scheduler/condition_phase.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging/logging.hpp"
#include "condition/evaluate.hpp"
#include "model/task_json.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/clock.hpp"
#include "scheduler/read_rows.hpp"
#include "scheduler/run_task.hpp"

// GCC 12 reports asio's coroutine frames in this file as freed by a mismatched delete: a false
// positive of its inliner on the frame allocator, which pairs the two correctly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvelin {
namespace {

constexpr std::string_view kSelectEnabledTasks = "SELECT task_json FROM tasks WHERE enabled = 1 AND type = 'task'";

// The enabled scheduled tasks with a condition trigger, in the order read.
Result<std::vector<Task>> condition_tasks(Store& db) {
    return db.with_connection([](sql::Connection& conn) -> Result<std::vector<Task>> {
        auto stmt = conn.prepare(kSelectEnabledTasks);
        if (!stmt) return fail(stmt.error());
        auto tasks = read_rows<Task>(*stmt, [](const sql::Statement& row) -> Result<Task> {
            auto text = row.text(0);
            if (!text) return fail(text.error());
            return task_from_json(*text);
        });
        if (tasks) {
            std::erase_if(*tasks, [](const Task& task) {
                return !std::holds_alternative<Trigger::Condition>(task.trigger.kind);
            });
        }
        return tasks;
    });
}

const ConditionSpec::File* watched_for_changes(const ConditionSpec& condition) {
    const auto* file = std::get_if<ConditionSpec::File>(&condition.kind);
    return file && file->state == FileEvent::Change ? file : nullptr;
}

// A file watched for changes is met when its signature differs from the stored one; every
// other condition by its own rules. Both look at the system, so they run on the blocking pool.
asio::awaitable<CondCheck> check_condition(asio::thread_pool& blocking, ConditionSpec condition,
                                           std::optional<std::string> stored_sig) {
    auto job = [condition = std::move(condition), stored_sig = std::move(stored_sig)]() -> CondCheck {
        if (const auto* file = watched_for_changes(condition)) {
            auto sig = file_signature(file->path);
            const bool changed = sig && stored_sig && *sig != *stored_sig;
            return {changed, std::move(sig)};
        }
        return {evaluate_condition(condition), std::nullopt};
    };
    auto check = co_await run_blocking(blocking, std::move(job));
    co_return check.value_or(CondCheck{});
}

}  // namespace

CondStep next_cond_step(const CondState& stored, const CondCheck& check, std::int64_t now, std::uint32_t duration_sec,
                        bool watches_changes) {
    if (check.met && !stored.since) {
        const auto sig = watches_changes ? stored.last_sig : check.sig;
        return {CondState{now, stored.last_fired, sig}, true, false};
    }
    if (check.met) {
        if (now - *stored.since < static_cast<std::int64_t>(duration_sec)) return {};
        return {CondState{std::nullopt, now, check.sig}, false, true};
    }
    if (stored.since || check.sig != stored.last_sig) {
        return {CondState{std::nullopt, stored.last_fired, check.sig}, false, false};
    }
    return {};
}

asio::awaitable<void> condition_phase(AppState state, ActionEnv env, std::int64_t now) {
    auto tasks = condition_tasks(*state.db);
    if (!tasks) {
        log_warn(kSchedulerLog, "条件求值异常：" + tasks.error());
        co_return;
    }
    for (const Task& task : *tasks) {
        const auto& trigger = std::get<Trigger::Condition>(task.trigger.kind);
        auto stored = db_get_cond_state(*state.db, task.id);
        if (!stored) {
            log_warn(kSchedulerLog, "条件求值异常：" + stored.error());
            co_return;
        }
        if (stored->last_fired && now - *stored->last_fired < static_cast<std::int64_t>(trigger.cooldown_sec)) continue;

        ConditionSpec condition = trigger.condition;
        std::optional<std::string> stored_sig = stored->last_sig;
        const CondCheck check = co_await check_condition(env.blocking, std::move(condition), std::move(stored_sig));
        const CondStep step =
            next_cond_step(*stored, check, now, trigger.duration_sec, watched_for_changes(trigger.condition) != nullptr);
        if (step.fire) log_info(kSchedulerLog, "条件触发：任务 " + task.name);
        if (step.write) {
            const auto& row = *step.write;
            auto written = db_upsert_cond_state(*state.db, task.id, row.since, row.last_fired, row.last_sig);
            // A firing runs even when its state could not be stored.
            if (!written && !step.fire) {
                log_warn(kSchedulerLog, "条件求值异常：" + written.error());
                co_return;
            }
        }
        if (step.started) {
            log_info(kSchedulerLog, "条件开始满足（任务 " + task.name + "），持续 " +
                                        std::to_string(trigger.duration_sec) + " 秒后触发");
        }
        if (step.fire) {
            Task copy = task_clone(task);
            co_await run_task(state, env, std::move(copy), 0);
        }
    }
}

}  // namespace tarvelin
