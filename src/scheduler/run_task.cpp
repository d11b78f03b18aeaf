#include "scheduler/run_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "actions/webhook.hpp"
#include "logging/logging.hpp"
#include "clock/format_ts.hpp"
#include "config/config_store.hpp"
#include "model/task_json.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/log_target.hpp"
#include "trigger/trigger_summary.hpp"
#include "trigger/reschedule.hpp"

namespace tarvelin {
namespace {

// An executor runs its blocking jobs one after another.
constexpr std::size_t kAttemptThreads = 1;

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
    (void)db_insert_log(db, task.id, task.name, started, "skipped", detail, attempt, unix_now(db.clock()));
    (void)db_set_last_run(db, task.id, started, "skipped");
    if (task.onFailure == OnFailure::Stop) (void)db_set_enabled(db, task.id, false);
    reschedule_task(db, task, false);
}

// The start of an attempt, on the blocking pool: the "running" status and the prerequisites,
// skipped for when one is unmet. Answers the attempt's start, or none when it was skipped.
std::optional<std::int64_t> begin_attempt(Store& db, const Task& task, std::uint32_t attempt) {
    const auto started = unix_now(db.clock());
    (void)db_set_last_run(db, task.id, started, "running");
    if (task.dependsOn.empty()) return started;
    const auto unmet = unmet_prerequisites(db, task.dependsOn);
    if (unmet.empty()) return started;
    skip_for_prerequisites(db, task, attempt, started, unmet);
    return std::nullopt;
}

// The action's outcome, bounded by the task's time-out when it has one. A time-out ends the wait
// at its moment and tells the executor's blocking work to stop; the work may take a moment more.
asio::awaitable<ActionOutcome> perform_action(ActionEnv env, StoreHandle db, Action action, std::string name,
                                              std::uint32_t timeout_sec) {
    // The store's clock, kept alive with the store for as long as the action runs.
    auto work = execute_action(env, std::move(action), std::move(name), ClockHandle(db, &db->clock()));
    if (timeout_sec == 0) co_return co_await std::move(work);
    auto deadline = db->clock().sleep_for(std::chrono::seconds(timeout_sec));
    auto outcome = co_await with_timeout(std::move(work), std::move(deadline));
    if (outcome) co_return std::move(*outcome);
    co_return ActionOutcome{"执行超时（" + std::to_string(timeout_sec) + " 秒）", false};
}

asio::awaitable<void> alert_failure(AppState state, ActionEnv env, Task task, std::string detail) {
    const Settings settings = settings_snapshot(*state.config);
    if (!task.alertOnFail || !settings.alert.enabled) co_return;
    StoreHandle db = state.db;
    std::string title = "[Tarvelin] 任务失败";
    std::string content = "任务「" + task.name + "」执行失败\n结果：" + detail + "\n时间：" +
                          format_ts(unix_now(db->clock())) + "\n" + describe_trigger(task.trigger);
    auto sending = send_alert(env.blocking, clock_of(db), settings.alert, std::move(title), std::move(content));
    const AlertResult sent = co_await std::move(sending);
    auto record = [db, task = std::move(task), sent] {
        const auto started = unix_now(db->clock());
        (void)db_insert_log(*db, task.id, task.name + "（告警）", started, sent.ok ? "success" : "fail", sent.text, 0,
                            unix_now(db->clock()));
    };
    co_await run_blocking(env.blocking, std::move(record));
}

asio::awaitable<void> run_attempt(AppState state, ActionEnv env, Task task, std::uint32_t attempt, Chain chain);

// A dependent that is enabled and whose prerequisites have all succeeded, looked at on the pool.
asio::awaitable<bool> ready_to_run(ActionEnv env, StoreHandle db, Task candidate) {
    auto check = [db, candidate = std::move(candidate)] {
        return candidate.enabled && std::all_of(candidate.dependsOn.begin(), candidate.dependsOn.end(),
                                                [&](const std::string& dep) { return prerequisite_met(*db, dep); });
    };
    const auto ready = co_await run_blocking(env.blocking, std::move(check));
    co_return ready.value_or(false);
}

// Runs, one after another in list order, the enabled tasks that list `id` among their
// prerequisites once all of those have succeeded.
asio::awaitable<void> run_dependents(AppState state, ActionEnv env, std::string id, Chain chain) {
    StoreHandle db = state.db;
    auto find = [db, id] { return db_dependents(*db, id); };
    auto dependents = co_await run_blocking_result(env.blocking, std::move(find));
    if (!dependents) co_return;
    for (Task& candidate : *dependents) {
        if (contains(chain, candidate.id)) continue;
        auto ready = ready_to_run(env, db, candidate);
        if (!co_await std::move(ready)) continue;
        log_info(kSchedulerLog, "编排触发：" + candidate.name + "（前置 " + id + " 已全部成功）");
        Task copy = task_clone(candidate);
        Chain nested = chain;
        nested.push_back(candidate.id);
        co_await run_attempt(state, env, std::move(copy), 0, std::move(nested));
    }
}

asio::awaitable<void> run_attempt(AppState state, ActionEnv env, Task task, std::uint32_t attempt, Chain chain) {
    StoreHandle db = state.db;
    auto begin = [db, task, attempt] { return begin_attempt(*db, task, attempt); };
    const auto begun = co_await run_blocking(env.blocking, std::move(begin));
    if (!begun || !*begun) co_return;
    const std::int64_t started = **begun;

    // The action's blocking work runs on a pool of the attempt's own, so that work its time-out
    // abandoned can be waited out: nothing follows the attempt (a retry, the next run) beside it.
    auto own = std::make_shared<BlockingPool>(kAttemptThreads);
    ActionEnv attempt_env{*own, env.app, env.power, env.script_folder};
    Action action = action_clone(task.action);
    std::string name = task.name;
    const ActionOutcome outcome =
        co_await perform_action(attempt_env, db, std::move(action), std::move(name), task.timeoutSec);
    const char* result = outcome.ok ? "success" : "fail";
    auto record = [db, task, started, result, detail = outcome.detail, attempt] {
        // A record the store cannot write is kept by it and written at a later tick.
        (void)db_insert_log(*db, task.id, task.name, started, result, detail, attempt, unix_now(db->clock()));
        (void)db_set_last_run(*db, task.id, started, result);
    };
    co_await run_blocking(env.blocking, std::move(record));
    auto settle = [own] { own->join(); };
    co_await run_blocking(env.blocking, std::move(settle));

    if (!outcome.ok && attempt < task.retryCount) {
        const std::uint32_t delay = std::max<std::uint32_t>(task.retryDelaySec, 1);
        log_info(kSchedulerLog, "任务 " + task.name + " 失败，" + std::to_string(delay) + " 秒后重试（第 " +
                                    std::to_string(attempt + 1) + "/" + std::to_string(task.retryCount) + " 次）");
        co_await db->clock().sleep_for(std::chrono::seconds(delay));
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
    auto reschedule = [db, task, from_now = outcome.ok || !once] { reschedule_task(*db, task, from_now); };
    co_await run_blocking(env.blocking, std::move(reschedule));
    (void)env.app->emit(kTasksChanged);
}

}  // namespace

asio::awaitable<void> run_task(AppState state, ActionEnv env, Task task, std::uint32_t attempt) {
    Chain chain{task.id};
    co_await run_attempt(std::move(state), std::move(env), std::move(task), attempt, std::move(chain));
}

}  // namespace tarvelin
