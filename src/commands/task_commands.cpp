// task_list, task_save, task_delete, task_toggle and task_run_now.
#include <string>
#include <utility>

#include "commands/handlers.hpp"
#include "commands/reply_json.hpp"
#include "model/task_json.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/run_task.hpp"
#include "store/store.hpp"
#include "trigger/next_run.hpp"

namespace tarvelin {

namespace {

// The task is read again when the run starts, so it runs as stored then; a task deleted
// meanwhile is not run and nobody is told.
asio::awaitable<void> run_now_job(AppState state, ActionEnv env, std::string id) {
    // The handle is copied out of state first, because state is moved into the run below, and the
    // pool job gets its own copy through the capture.
    StoreHandle db = state.db;
    auto load = [db, id = std::move(id)] { return load_task(*db, id); };
    auto task = co_await run_blocking_result(env.blocking, std::move(load));
    // Either the pool gave no answer, the load failed, or the task is gone; the job ends without a
    // run or a report.
    if (!task || !*task) co_return;
    // The job stays alive until the run has finished, since it awaits it.
    auto run = run_task(std::move(state), std::move(env), std::move(**task), 0);
    co_await std::move(run);
}

}  // namespace

CommandResult task_list(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    // Written straight from the store's kept tasks, under its lock, into the one reply text.
    std::string out = "[";
    // append_task_row puts a comma before every row except the first, judged by the '[' the text
    // starts with.
    auto listed = db_for_each_task(*(*state)->db, [&out](const ListedTask& row) { append_task_row(out, row); });
    if (!listed) return Error{listed.error()};
    out += ']';
    return JsonAnswer::written(std::move(out));
}

CommandResult task_save(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto task = args.record<Task>("task", &task_from_value);
    if (!task) return Error{task.error()};
    auto kind = args.optional_text("kind");
    if (!kind) return Error{kind.error()};

    // An explicit kind wins; otherwise a task carrying a watchdog block is stored as a "watchdog"
    // row, any other as "task".
    const std::string row_type = kind->value_or(task->watchdog ? "watchdog" : "task");
    Store& db = *(*state)->db;
    // Read only to tell a new task from one already stored.
    auto stored = load_task(db, task->id);
    if (!stored) return Error{stored.error()};

    const Instant now = db.clock().now();
    // Only an enabled "task" row gets a next run; a watchdog row or a disabled task is stored with
    // none.
    task->nextRunAt = row_type == "task" && task->enabled ? next_run(task->trigger, now) : std::nullopt;
    task->updatedAt = unix_seconds(now);
    // A new task gets the same created and updated time; an existing one keeps the createdAt the
    // page sent.
    if (!*stored) task->createdAt = task->updatedAt;
    if (auto saved = save_task(db, *task, row_type); !saved) return Error{saved.error()};
    return task_reply(*task);
}

CommandResult task_delete(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto id = args.text("id");
    if (!id) return Error{id.error()};
    if (auto deleted = db_delete_task(*(*state)->db, *id); !deleted) return Error{deleted.error()};
    return answer(nullptr);
}

CommandResult task_toggle(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto id = args.text("id");
    if (!id) return Error{id.error()};
    auto enabled = args.boolean("enabled");
    if (!enabled) return Error{enabled.error()};

    Store& db = *(*state)->db;
    auto task = load_task(db, *id);
    if (!task) return Error{task.error()};
    // A missing id ends the call before anything is written.
    if (!*task) return fail("任务不存在");
    // A watchdog entry switched on counts its restarts afresh: one that gave up at its limit
    // restarts its program again.
    if (*enabled && (*task)->watchdog) {
        // Only switching on resets the count; switching off leaves it as it stands.
        auto rearmed = db_change_watchdog(db, *id, [](WatchdogSpec& spec) { spec.restartCount = 0; });
        if (!rearmed) return Error{rearmed.error()};
    }
    if (auto set = db_set_enabled(db, *id, *enabled); !set) return Error{set.error()};
    // The next run is computed from the stored trigger at the store's clock; switching off clears
    // it.
    const auto next = *enabled ? next_run((*task)->trigger, db.clock().now()) : std::nullopt;
    if (auto set = db_set_next_run(db, *id, next); !set) return Error{set.error()};
    return answer(nullptr);
}

CommandResult task_run_now(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto id = args.text("id");
    if (!id) return Error{id.error()};

    // Checked here so a missing id is answered with an error; the job loads the task again when it
    // starts.
    auto task = load_task(*(*state)->db, *id);
    if (!task) return Error{task.error()};
    if (!*task) return fail("任务不存在");
    // The reply does not wait for the run; the name in it comes from this load.
    env.runtime.spawn(run_now_job(**state, env.actions, *id));
    return answer("任务 " + (*task)->name + " 已触发");
}

}  // namespace tarvelin
