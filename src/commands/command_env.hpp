#pragma once
// What every command handler may reach: the application state (once the setup step has
// registered it), the executors' environment with the application handle and the blocking
// pool, the async runtime, the two facts `app_info` reports, and the scheduled-task tool of the
// self-watchdog.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "actions/execute_action.hpp"
#include "state/app_state.hpp"
#include "model/json_answer.hpp"
#include "platform/scheduled_tasks.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace tarvelin {

struct CommandEnv {
    std::shared_ptr<AppState> state;  // null until registered
    ActionEnv actions;
    Runtime& runtime;
    bool portable = false;
    std::string version;
    SchtasksTool schtasks;
};

// A command's answer: a JSON value (key order kept) or the error text for the page.
using CommandResult = Result<JsonAnswer>;
using CommandReply = std::function<void(CommandResult)>;

// A successful answer from anything a JSON value can be made of.
inline CommandResult answer(nlohmann::ordered_json value) { return JsonAnswer(std::move(value)); }

}  // namespace tarvelin
