#pragma once
// The page's own commands in the running program: each call gets the registered state, the
// executors' services and the runtime, then goes to the command table.
#include <string>

#include <nlohmann/json.hpp>

#include "actions/execute_action.hpp"
#include "shell/app_shell.hpp"
#include "shell/page_calls.hpp"

namespace tarvelin {

// What the executors reach in the running program: the shell's blocking pool and application
// handle, the system's power calls and the temporary folder.
ActionEnv program_action_env(AppShell& shell);

// False for a name the table does not hold (nothing is answered then).
bool run_page_command(AppShell& shell, std::string name, nlohmann::json args, Reply reply);

}  // namespace tarvelin
