// settings_get, settings_set, set_suspended, app_info and alert_test.
#include <utility>

#include "actions/webhook.hpp"
#include "commands/handlers.hpp"
#include "commands/reply_json.hpp"
#include "config/config_store.hpp"
#include "config/settings_json.hpp"
#include "logging/logging.hpp"
#include "platform/executable_path.hpp"
#include "runtime/blocking.hpp"
#include "watchdog/self_watchdog.hpp"

namespace tarvelin {

CommandResult settings_get(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    return settings_reply(settings_snapshot(*(*state)->config));
}

namespace {

// Creates or removes the self-watchdog's scheduled tasks on the blocking pool (the tool is waited
// for); a failure (a path the tasks cannot carry among them) is only logged.
asio::awaitable<void> update_self_watchdog(BlockingPool& blocking, SchtasksTool tool, bool enable) {
    const auto exe = executable_path();
    if (!exe) co_return;
    auto job = [path = exe->string(), enable, tool = std::move(tool)] {
        return register_self_watchdog(path, enable, tool);
    };
    auto registered = co_await run_blocking(blocking, std::move(job));
    if (!registered) co_return;
    if (!*registered) log_warn("tarvelin_lib::commands", "自看门狗注册更新失败：" + registered->error());
}

}  // namespace

asio::awaitable<CommandResult> settings_set(CommandEnv env, Args args) {
    auto state = args.app_state(env);
    if (!state) co_return Error{state.error()};
    auto patch = args.value("patch");
    if (!patch) co_return Error{patch.error()};

    ConfigStore& config = *(*state)->config;
    const Settings base = settings_snapshot(config);
    auto read = apply_settings_patch(base, *patch);
    if (!read) co_return Error{read.error()};
    // Outside any lock and before the settings are stored, as the tasks follow the stored value.
    const nlohmann::json& given = *patch;
    if (given.is_object() && given.contains("selfWatchdog") && read->selfWatchdog != base.selfWatchdog)
        co_await update_self_watchdog(env.actions.blocking, env.schtasks, read->selfWatchdog);

    // The patch is applied again to the record current under the write lock, so a pause
    // switched meanwhile (tray, set_suspended) is not undone by this copy.
    auto stored = change_settings(config, [&](const Settings& current) { return apply_settings_patch(current, *patch); });
    if (!stored) co_return Error{stored.error()};
    co_return settings_reply(*stored);
}

CommandResult set_suspended(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto suspended = args.boolean("suspended");
    if (!suspended) return Error{suspended.error()};
    auto stored = change_settings(*(*state)->config, [&](const Settings& current) -> Result<Settings> {
        Settings next = current;
        next.suspended = *suspended;
        return next;
    });
    if (!stored) return Error{stored.error()};
    return answer(nullptr);
}

CommandResult app_info(const CommandEnv& env, const Args&) {
    nlohmann::ordered_json info;
    info["portable"] = env.portable;
    info["version"] = env.version;
    return answer(std::move(info));
}

asio::awaitable<CommandResult> alert_test_command(CommandEnv env, Args args) {
    auto state = args.app_state(env);
    if (!state) co_return Error{state.error()};
    auto sent = co_await alert_test(env.actions.blocking, clock_of((*state)->db), settings_snapshot(*(*state)->config).alert);
    if (!sent) co_return Error{sent.error()};
    co_return answer(std::move(*sent));
}

}  // namespace tarvelin
