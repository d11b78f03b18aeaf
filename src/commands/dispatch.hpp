#pragma once
// The command table: the page's commands by exact name, each call started as its own task on
// the async runtime. The one entry for the desktop shell and the test host.
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_env.hpp"

namespace tarvelin {

// Starts the named command's handler with the call's argument object and returns true; the
// handler answers through `reply` exactly once, later, on a worker thread. False for a name
// the table does not hold: nothing runs and `reply` is not called.
bool invoke_handler(const CommandEnv& env, std::string name, nlohmann::json args, CommandReply reply);

}  // namespace tarvelin
