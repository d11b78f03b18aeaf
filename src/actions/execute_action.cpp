/*
 * Dispatches one action to the executor for its kind, moving the kind's data out of the action it
 * owns.
 */
#include "actions/execute_action.hpp"

#include <utility>
#include <variant>

#include "actions/notify_open.hpp"
#include "actions/power_action.hpp"
#include "actions/program.hpp"
#include "backup/run_backup.hpp"

namespace tarvelin {

// All parameters are taken by value, so they live in the coroutine frame and stay valid across the
// awaits, whatever the caller does with its own objects.
asio::awaitable<ActionOutcome> execute_action(ActionEnv env, Action action, std::string task_name, ClockHandle clock) {
    if (auto* program = std::get_if<Action::Program>(&action.kind)) {
        co_return co_await action_program(env.blocking, std::move(*program));
    }
    if (auto* script = std::get_if<Action::Script>(&action.kind)) {
        co_return co_await action_script(env.blocking, env.script_folder, std::move(*script));
    }
    if (auto* power = std::get_if<Action::Power>(&action.kind)) {
        co_return co_await action_power(env.blocking, env.power, std::move(task_name), *power);
    }
    if (auto* notify = std::get_if<Action::Notify>(&action.kind)) {
        co_return co_await action_notify(env.blocking, env.app, std::move(notify->title), std::move(notify->message));
    }
    if (auto* open = std::get_if<Action::Open>(&action.kind)) {
        co_return co_await action_open(env.blocking, env.app, std::move(open->target));
    }
    // Only the backup executor gets the clock, and only the power executor gets the task name.
    co_return co_await action_backup(env.blocking, std::move(clock), std::get<BackupSpec>(std::move(action.kind)));
}

}  // namespace tarvelin
