// watchdog_self_status, matrix_detect, matrix_open and backup_restore: the table hands their
// arguments to the services and sends back what those answer.
#include <optional>
#include <string>

#include "actions/remote_assist.hpp"
#include "backup/restore.hpp"
#include "commands/handlers.hpp"
#include "platform/idle_memory.hpp"
#include "runtime/blocking.hpp"
#include "watchdog/self_watchdog.hpp"

namespace tarvelin {

CommandResult watchdog_self_status(const CommandEnv& env, const Args&) {
    return answer(self_watchdog_registered(env.schtasks));
}

// Finding and starting the remote-assistance program look at the file system and start a
// process, so both run on the pool.
asio::awaitable<CommandResult> matrix_detect_command(CommandEnv env, Args args) {
    auto state = args.app_state(env);
    if (!state) co_return Error{state.error()};
    auto detect = [config = (*state)->config] { return matrix_detect(*config); };
    auto found = co_await run_blocking(env.actions.blocking, std::move(detect));
    if (!found) co_return fail("执行线程异常");
    co_return answer(std::move(*found));
}

asio::awaitable<CommandResult> matrix_open_command(CommandEnv env, Args args) {
    auto state = args.app_state(env);
    if (!state) co_return Error{state.error()};
    auto target = args.optional_text("target");
    if (!target) co_return Error{target.error()};
    auto open = [config = (*state)->config, target = *target] { return matrix_open(*config, target); };
    auto opened = co_await run_blocking(env.actions.blocking, std::move(open));
    if (!opened) co_return fail("执行线程异常");
    if (!*opened) co_return Error{opened->error()};
    co_return answer(**opened);
}

asio::awaitable<CommandResult> backup_restore_command(CommandEnv env, Args args) {
    auto state = args.app_state(env);
    if (!state) co_return Error{state.error()};
    auto file = args.path("file");
    if (!file) co_return Error{file.error()};
    auto password = args.text("password");
    if (!password) co_return Error{password.error()};
    auto dest = args.path("dest");
    if (!dest) co_return Error{dest.error()};
    // Decrypting and unpacking block for as long as the archive takes, so they run on the pool.
    auto restore = [file = *file, password = *password, dest = *dest](std::stop_token stop) {
        const HeavyRun heavy;  // what the run freed goes back to the system once runs are over
        return backup_restore(file, password, dest, {}, std::move(stop));
    };
    auto restored = co_await run_blocking(env.actions.blocking, std::move(restore));
    if (!restored) co_return fail("执行线程异常");
    if (!*restored) co_return Error{restored->error()};
    co_return answer(**restored);
}

}  // namespace tarvelin
