#pragma once
// Carries out one attempt of an action: the executor of the action's kind, given copies of what
// it needs. Blocking work runs on the blocking pool, so a time-out around the returned awaitable
// ends the wait at its moment.
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include "runtime/blocking_pool.hpp"

#include "model/action_outcome.hpp"
#include "clock/clock.hpp"
#include "model/action.hpp"
#include "platform/power_calls.hpp"
#include "shell/app_handle.hpp"

namespace tarvelin {

// What the executors reach besides the action itself.
struct ActionEnv {
    BlockingPool& blocking;
    std::shared_ptr<AppHandle> app;       // opener and notifications
    std::shared_ptr<PowerCalls> power;    // the system's power calls
    std::filesystem::path script_folder;  // this user's own: the script files go there
};

// `clock` gives the times that a backup's names carry.
asio::awaitable<ActionOutcome> execute_action(ActionEnv env, Action action, std::string task_name, ClockHandle clock);

}  // namespace tarvelin
