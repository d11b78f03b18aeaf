// task_preview_next, trigger_describe, action_describe, watchdog_pause and condition_test.
#include <cstdint>
#include <utility>

#include "actions/action_summary.hpp"
#include "clock/format_ts.hpp"
#include "commands/handlers.hpp"
#include "clock/clock.hpp"
#include "condition/evaluate.hpp"
#include "model/task_json.hpp"
#include "runtime/blocking.hpp"
#include "store/store.hpp"
#include "trigger/trigger_summary.hpp"
#include "trigger/next_run.hpp"

namespace tarvelin {

// The preview reads the real clock, not the store's clock, so it follows wall time.
CommandResult task_preview_next(const CommandEnv&, const Args& args) {
    auto trigger = args.record<Trigger>("trigger", &trigger_from_arg);
    if (!trigger) return Error{trigger.error()};
    const auto next = next_run(*trigger, real_clock()->now());
    // A trigger with no next run is answered with null.
    if (!next) return answer(nullptr);
    return answer(format_ts(*next));
}

CommandResult trigger_describe(const CommandEnv&, const Args& args) {
    auto trigger = args.record<Trigger>("trigger", &trigger_from_arg);
    if (!trigger) return Error{trigger.error()};
    return answer(describe_trigger(*trigger));
}

CommandResult action_describe(const CommandEnv&, const Args& args) {
    auto action = args.record<Action>("action", &action_deserialize);
    if (!action) return Error{action.error()};
    return answer(describe_action(*action));
}

// Only a task that carries a watchdog block can be paused.
CommandResult watchdog_pause(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto id = args.text("id");
    if (!id) return Error{id.error()};
    auto minutes = args.u32("minutes");
    if (!minutes) return Error{minutes.error()};

    Store& db = *(*state)->db;
    auto task = load_task(db, *id);
    if (!task) return Error{task.error()};
    if (!*task) return fail("任务不存在");
    if (!(*task)->watchdog) return fail("不是守护任务");
    (*task)->watchdog->pausedUntil = unix_now(db.clock()) + static_cast<std::int64_t>(*minutes) * 60;
    // The whole task is saved back as a "watchdog" row with the new pause.
    if (auto saved = save_task(db, **task, "watchdog"); !saved) return Error{saved.error()};
    return answer(nullptr);
}

asio::awaitable<CommandResult> condition_test(CommandEnv env, Args args) {
    auto condition = args.record<ConditionSpec>("condition", &condition_from_arg);
    if (!condition) co_return Error{condition.error()};
    // The check blocks (a network target for up to two seconds), so it runs on the pool.
    auto check = [condition = std::move(*condition)] { return evaluate_condition(condition); };
    const auto holds = co_await run_blocking(env.actions.blocking, std::move(check));
    // A check the pool did not run answers false rather than an error, unlike the other pooled
    // commands.
    co_return answer(holds.value_or(false));
}

}  // namespace tarvelin
