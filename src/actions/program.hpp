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

// "tarvelin-scripts" under `temp_folder` (made when missing, closed to others when open), the
// folder of the scripts; none when it cannot be made or is not a folder of `owner` (a link, or
// another user's). The scripts use this user's.
std::optional<std::filesystem::path> script_folder(const std::filesystem::path& temp_folder, uid_t owner);

// The script goes to the script folder under `temp_folder`, private to this user. "bat"
// runs in cmd.exe when there is one, else /bin/sh; "ps1" in powershell.exe, else pwsh.
asio::awaitable<ActionOutcome> action_script(BlockingPool& blocking, std::filesystem::path temp_folder,
                                             Action::Script script);

}  // namespace tarvelin
