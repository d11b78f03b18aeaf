#include "scheduler/run_task.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actions/webhook.hpp"
#include "logging/logging.hpp"
#include "clock/format_ts.hpp"
#include "config/config_store.hpp"
#include "model/task_json.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/clock.hpp"
#include "trigger/describe.hpp"
#include "trigger/reschedule.hpp"

// GCC 12 reports asio's coroutine frames in this file as freed by a mismatched delete: a false
// positive of its inliner on the frame allocator, which pairs the two correctly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvelin {
namespace {

// The ids of the runs that led to this one, itself included.
using Chain = std::vector<std::string>;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A store error (an id with no row included) counts as unmet.
bool prerequisite_met(Store& db, const std::string& id) {
    const auto met = db_get_status(db, id);
    return met && *met;
}

std::vector<std::string> unmet_prerequisites(Store& db, const std::vector<std::string>& ids) {
    std::vector<std::string> unmet;
    for (const auto& id : ids) {
        if (!prerequisite_met(db, id)) unmet.push_back(id);
    }
    return unmet;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

void skip_for_prerequisites(Store& db, const Task& task, std::uint32_t attempt, std::int64_t started,
                            const std::vector<std::string>& unmet) {
    const std::string detail = "编排前置未成功：" + join(unmet, ", ");
    (void)db_insert_log(db, task.id, task.name, started, "skipped", detail, attempt, unix_now());
    (void)db_set_last_run(db, task.id, started, "skipped");
    if (task.onFailure == OnFailure::Stop) (void)db_set_enabled(db, task.id, false);
    reschedule_task(db, task, false);
}

// The action's outcome, bounded by the task's time-out when it has one.
asio::awaitable<ActionOutcome> perform_action(ActionEnv env, Action action, std::string name,
                                              std::uint32_t timeout_sec) {
    auto work = execute_action(env, std::move(action), std::move(name));
    if (timeout_sec == 0) co_return co_await std::move(work);
    auto outcome = co_await with_timeout(std::move(work), std::chrono::seconds(timeout_sec));
    if (outcome) co_return std::move(*outcome);
    co_return ActionOutcome{"执行超时（" + std::to_string(timeout_sec) + " 秒）", false};
}

asio::awaitable<void> alert_failure(AppState state, ActionEnv env, Task task, std::string detail) {
    const Settings settings = settings_snapshot(*state.config);
    if (!task.alertOnFail || !settings.alert.enabled) co_return;
    std::string title = "[Tarvelin] 任务失败";
    std::string content = "任务「" + task.name + "」执行失败\n结果：" + detail + "\n时间：" + format_ts(unix_now()) +
                          "\n" + describe_trigger(task.trigger);
    auto sending = send_alert(env.blocking, settings.alert, std::move(title), std::move(content));
    const AlertResult sent = co_await std::move(sending);
    const auto started = unix_now();
    (void)db_insert_log(*state.db, task.id, task.name + "（告警）", started, sent.ok ? "success" : "fail", sent.text, 0,
                        unix_now());
}

asio::awaitable<void> run_attempt(AppState state, ActionEnv env, Task task, std::uint32_t attempt, Chain chain);

// Runs, one after another in list order, the enabled tasks that list `id` among their
// prerequisites once all of those have succeeded.
asio::awaitable<void> run_dependents(AppState state, ActionEnv env, std::string id, Chain chain) {
    auto listed = db_list_tasks(*state.db);
    if (!listed) co_return;
    for (auto& entry : *listed) {
        const Task& candidate = entry.task;
        if (!contains(candidate.dependsOn, id) || !candidate.enabled || contains(chain, candidate.id)) continue;
        const bool ready = std::all_of(candidate.dependsOn.begin(), candidate.dependsOn.end(),
                                       [&](const std::string& dep) { return prerequisite_met(*state.db, dep); });
        if (!ready) continue;
        log_info(kSchedulerLog, "编排触发：" + candidate.name + "（前置 " + id + " 已全部成功）");
        Task copy = task_clone(candidate);
        Chain nested = chain;
        nested.push_back(candidate.id);
        co_await run_attempt(state, env, std::move(copy), 0, std::move(nested));
    }
}

asio::awaitable<void> run_attempt(AppState state, ActionEnv env, Task task, std::uint32_t attempt, Chain chain) {
    Store& db = *state.db;
    const auto started = unix_now();
    (void)db_set_last_run(db, task.id, started, "running");

    if (!task.dependsOn.empty()) {
        const auto unmet = unmet_prerequisites(db, task.dependsOn);
        if (!unmet.empty()) {
            skip_for_prerequisites(db, task, attempt, started, unmet);
            co_return;
        }
    }

    Action action = action_clone(task.action);
    std::string name = task.name;
    const ActionOutcome outcome = co_await perform_action(env, std::move(action), std::move(name), task.timeoutSec);
    const char* result = outcome.ok ? "success" : "fail";
    (void)db_insert_log(db, task.id, task.name, started, result, outcome.detail, attempt, unix_now());
    (void)db_set_last_run(db, task.id, started, result);

    if (!outcome.ok && attempt < task.retryCount) {
        const std::uint32_t delay = std::max<std::uint32_t>(task.retryDelaySec, 1);
        log_info(kSchedulerLog, "任务 " + task.name + " 失败，" + std::to_string(delay) + " 秒后重试（第 " +
                                    std::to_string(attempt + 1) + "/" + std::to_string(task.retryCount) + " 次）");
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(delay));
        co_await timer.async_wait(asio::use_awaitable);
        co_await run_attempt(std::move(state), std::move(env), std::move(task), attempt + 1, std::move(chain));
        co_return;
    }

    if (outcome.ok) {
        std::string id = task.id;
        co_await run_dependents(state, env, std::move(id), chain);
    } else {
        Task copy = task;
        std::string detail = outcome.detail;
        co_await alert_failure(state, env, std::move(copy), std::move(detail));
    }

    const bool once = std::holds_alternative<Trigger::Once>(task.trigger.kind);
    reschedule_task(db, task, outcome.ok || !once);
    (void)env.app->emit(kTasksChanged);
}

}  // namespace

asio::awaitable<void> run_task(AppState state, ActionEnv env, Task task, std::uint32_t attempt) {
    Chain chain{task.id};
    co_await run_attempt(std::move(state), std::move(env), std::move(task), attempt, std::move(chain));
}

}  // namespace tarvelin
