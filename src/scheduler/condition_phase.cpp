#include "scheduler/condition_phase.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging/logging.hpp"
#include "condition/evaluate.hpp"
#include "model/task_json.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/log_target.hpp"
#include "scheduler/run_task.hpp"

namespace tarvelin {
namespace {

const ConditionSpec::File* watched_for_changes(const ConditionSpec& condition) {
    const auto* file = std::get_if<ConditionSpec::File>(&condition.kind);
    return file && file->state == FileEvent::Change ? file : nullptr;
}

// A file watched for changes is met when its signature differs from the stored one; every
// other condition by its own rules.
CondCheck check_condition(const ConditionSpec& condition, const std::optional<std::string>& stored_sig,
                          std::optional<ProcessSnapshot>& processes) {
    if (const auto* file = watched_for_changes(condition)) {
        auto sig = file_signature(file->path);
        const bool changed = sig && stored_sig && *sig != *stored_sig;
        return {changed, std::move(sig)};
    }
    return {evaluate_condition(condition, processes), std::nullopt};
}

// One condition task at `now`, on the blocking pool: its state, the cool-down, the evaluation
// and the write. Answers whether the task fires; an error ends the phase. `processes` is the
// phase's process snapshot, taken by its first process condition.
Result<bool> look_at(Store& db, const Task& task, std::int64_t now, std::optional<ProcessSnapshot>& processes) {
    const auto& trigger = std::get<Trigger::Condition>(task.trigger.kind);
    auto stored = db_get_cond_state(db, task.id);
    if (!stored) return fail(stored.error());
    if (stored->last_fired && now - *stored->last_fired < static_cast<std::int64_t>(trigger.cooldown_sec)) return false;

    const CondCheck check = check_condition(trigger.condition, stored->last_sig, processes);
    const CondStep step =
        next_cond_step(*stored, check, now, trigger.duration_sec, watched_for_changes(trigger.condition) != nullptr);
    if (step.fire) log_info(kSchedulerLog, "条件触发：任务 " + task.name);
    if (step.write) {
        const auto& row = *step.write;
        auto written = db_upsert_cond_state(db, task.id, row.since, row.last_fired, row.last_sig);
        // A firing runs even when its state could not be stored.
        if (!written && !step.fire) return fail(written.error());
    }
    if (step.started) {
        log_info(kSchedulerLog, "条件开始满足（任务 " + task.name + "），持续 " + std::to_string(trigger.duration_sec) +
                                    " 秒后触发");
    }
    return step.fire;
}

}  // namespace

Result<std::vector<Task>> ConditionTasks::look(Store& db) {
    auto version = db_tasks_version(db);
    if (!version) return fail(version.error());
    if (version_ == *version) return tasks_;
    version_.reset();
    auto texts = db_enabled_task_texts(db);
    if (!texts) return fail(texts.error());
    auto tasks = read(std::move(*texts));
    if (!tasks) return tasks;
    version_ = *version;
    tasks_ = *tasks;
    return tasks;
}

Result<std::vector<Task>> ConditionTasks::read(std::vector<std::string> texts) {
    const std::uint64_t call = ++calls_;
    std::vector<Task> tasks;
    for (auto& text : texts) {
        auto known = parsed_.find(text);
        if (known == parsed_.end()) {
            auto task = task_from_json(text);
            if (!task) return fail(task.error());
            std::optional<Task> kept;
            if (std::holds_alternative<Trigger::Condition>(task->trigger.kind)) kept = std::move(*task);
            known = parsed_.emplace(std::move(text), Parsed{std::move(kept), call}).first;
        }
        known->second.seen = call;
        if (known->second.task) tasks.push_back(*known->second.task);
    }
    std::erase_if(parsed_, [call](const auto& entry) { return entry.second.seen != call; });
    return tasks;
}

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

asio::awaitable<void> condition_phase(AppState state, ActionEnv env, std::shared_ptr<ConditionTasks> known,
                                      std::int64_t now, std::optional<Result<std::vector<Task>>> read) {
    StoreHandle db = state.db;
    if (!read) {
        auto look = [db, known] { return known->look(*db); };
        read = co_await run_blocking_result(env.blocking, std::move(look));
    }
    auto& tasks = *read;
    if (!tasks) {
        log_warn(kSchedulerLog, "条件求值异常：" + tasks.error());
        co_return;
    }
    // The jobs run one after the other, so they share the snapshot without a lock.
    auto processes = std::make_shared<std::optional<ProcessSnapshot>>();
    for (Task& task : *tasks) {
        auto look = [db, task, now, processes] { return look_at(*db, task, now, *processes); };
        auto fires = co_await run_blocking_result(env.blocking, std::move(look));
        if (!fires) {
            log_warn(kSchedulerLog, "条件求值异常：" + fires.error());
            co_return;
        }
        if (!*fires) continue;
        Task copy = task_clone(task);
        co_await run_task(state, env, std::move(copy), 0);
        // A run takes its time and may start or end processes: later conditions look afresh.
        processes->reset();
    }
}

}  // namespace tarvelin
