// settings_get, settings_set, set_suspended, app_info and alert_test.
#include <utility>

#include "actions/webhook.hpp"
#include "commands/handlers.hpp"
#include "commands/reply_json.hpp"
#include "config/config_store.hpp"
#include "config/settings_json.hpp"

namespace tarvelin {

CommandResult settings_get(const CommandEnv& env, const Args& args) {
    auto state = args.ctx(env);
    if (!state) return Error{state.error()};
    return settings_reply(settings_snapshot(*(*state)->config));
}

asio::awaitable<CommandResult> settings_set(CommandEnv env, Args args) {
    auto state = args.ctx(env);
    if (!state) co_return Error{state.error()};
    auto patch = args.value("patch");
    if (!patch) co_return Error{patch.error()};

    ConfigStore& config = *(*state)->config;
    // The patch is applied again to the record current under the write lock, so a pause
    // switched meanwhile (tray, set_suspended) is not undone by this copy.
    auto stored = change_settings(config, [&](const Settings& current) { return apply_settings_patch(current, *patch); });
    if (!stored) co_return Error{stored.error()};
    co_return settings_reply(*stored);
}

CommandResult set_suspended(const CommandEnv& env, const Args& args) {
    auto state = args.ctx(env);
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
    return info;
}

asio::awaitable<CommandResult> alert_test_command(CommandEnv env, Args args) {
    auto state = args.ctx(env);
    if (!state) co_return Error{state.error()};
    auto sent = co_await alert_test(env.actions.blocking, settings_snapshot(*(*state)->config).alert);
    if (!sent) co_return Error{sent.error()};
    co_return std::move(*sent);
}

}  // namespace tarvelin
