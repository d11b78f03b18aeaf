#pragma once
// The command table: the page's commands by exact name, each call started as its own task on
// the async runtime or its blocking pool. The one entry for the desktop shell and the test host.
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_env.hpp"

namespace tarvelin {

// Starts the named command's handler with the call's argument object and returns true; the
// handler answers through `reply` exactly once, later, on a thread of the runtime or its blocking
// pool (at once, with an error, when the program is ending and the pool takes no more work).
// False for a name the table does not hold: nothing runs and `reply` is not called.
bool invoke_handler(const CommandEnv& env, std::string name, nlohmann::json args, CommandReply reply);

}  // namespace tarvelin
