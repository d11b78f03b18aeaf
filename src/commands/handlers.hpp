#pragma once
// The command handlers of the page. Each takes its arguments in its own order (the first
// that fails ends the call before anything is read or changed) and answers once.
#include <asio/awaitable.hpp>

#include "commands/args.hpp"
#include "commands/command_env.hpp"

namespace tarvelin {

// Most handlers finish without waiting for anything; those that wait (the pool, the network)
// are coroutines.
using SyncHandler = CommandResult (*)(const CommandEnv& env, const Args& args);
using AsyncHandler = asio::awaitable<CommandResult> (*)(CommandEnv env, Args args);

CommandResult task_list(const CommandEnv& env, const Args& args);
CommandResult task_save(const CommandEnv& env, const Args& args);
CommandResult task_delete(const CommandEnv& env, const Args& args);
CommandResult task_toggle(const CommandEnv& env, const Args& args);
CommandResult task_run_now(const CommandEnv& env, const Args& args);

CommandResult task_preview_next(const CommandEnv& env, const Args& args);
CommandResult trigger_describe(const CommandEnv& env, const Args& args);
CommandResult action_describe(const CommandEnv& env, const Args& args);
CommandResult watchdog_pause(const CommandEnv& env, const Args& args);
asio::awaitable<CommandResult> condition_test(CommandEnv env, Args args);

CommandResult log_query(const CommandEnv& env, const Args& args);
CommandResult log_clear(const CommandEnv& env, const Args& args);
CommandResult log_export(const CommandEnv& env, const Args& args);

CommandResult settings_get(const CommandEnv& env, const Args& args);
asio::awaitable<CommandResult> settings_set(CommandEnv env, Args args);
CommandResult set_suspended(const CommandEnv& env, const Args& args);
CommandResult app_info(const CommandEnv& env, const Args& args);

asio::awaitable<CommandResult> alert_test_command(CommandEnv env, Args args);
CommandResult watchdog_self_status(const CommandEnv& env, const Args& args);
asio::awaitable<CommandResult> matrix_detect_command(CommandEnv env, Args args);
asio::awaitable<CommandResult> matrix_open_command(CommandEnv env, Args args);
asio::awaitable<CommandResult> backup_restore_command(CommandEnv env, Args args);

}  // namespace tarvelin
