#pragma once
// The executors that start a child process: a program of the user's choosing, or a script
// written to a file of its own and run by its shell.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "runtime/blocking_pool.hpp"

#include "model/action_outcome.hpp"
#include "model/action.hpp"

namespace tarvelin {

// The Windows creation flags (hide_window) have no counterpart here and change nothing.
asio::awaitable<ActionOutcome> action_program(BlockingPool& blocking, Action::Program program);

// Where this user's script files go: "tarvelin-scripts" in the user's private runtime folder
// when there is one, else "tarvelin-scripts-{uid}" in the temporary folder that all users share.
std::filesystem::path script_folder_for(const std::optional<std::filesystem::path>& runtime,
                                        const std::filesystem::path& temp, uid_t user);

// The script goes to a new file in `folder`, which is made when missing and closed to others when
// open; a folder that is a link or belongs to another user is refused. "bat" runs in cmd.exe when
// there is one, else /bin/sh; "ps1" in powershell.exe, else pwsh.
asio::awaitable<ActionOutcome> action_script(BlockingPool& blocking, std::filesystem::path folder,
                                             Action::Script script);

}  // namespace tarvelin
