#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "commands/handlers.hpp"

namespace tarvelin {

namespace {

struct Entry {
    std::string_view name;
    std::variant<SyncHandler, AsyncHandler> handler;
};

constexpr std::array kCommands{
    Entry{"task_list", SyncHandler{&task_list}},
    Entry{"task_save", SyncHandler{&task_save}},
    Entry{"task_delete", SyncHandler{&task_delete}},
    Entry{"task_toggle", SyncHandler{&task_toggle}},
    Entry{"task_run_now", SyncHandler{&task_run_now}},
    Entry{"task_preview_next", SyncHandler{&task_preview_next}},
    Entry{"trigger_describe", SyncHandler{&trigger_describe}},
    Entry{"action_describe", SyncHandler{&action_describe}},
    Entry{"watchdog_pause", SyncHandler{&watchdog_pause}},
    Entry{"condition_test", AsyncHandler{&condition_test}},
    Entry{"log_query", SyncHandler{&log_query}},
    Entry{"log_clear", SyncHandler{&log_clear}},
    Entry{"log_export", SyncHandler{&log_export}},
    Entry{"settings_get", SyncHandler{&settings_get}},
    Entry{"settings_set", AsyncHandler{&settings_set}},
    Entry{"set_suspended", SyncHandler{&set_suspended}},
    Entry{"app_info", SyncHandler{&app_info}},
    Entry{"alert_test", AsyncHandler{&alert_test_command}},
    Entry{"watchdog_self_status", SyncHandler{&watchdog_self_status}},
    Entry{"matrix_detect", AsyncHandler{&matrix_detect_command}},
    Entry{"matrix_open", AsyncHandler{&matrix_open_command}},
    Entry{"backup_restore", AsyncHandler{&backup_restore_command}},
};

// A library exception escaping a handler becomes its error text rather than ending the process.
asio::awaitable<void> run_command(std::variant<SyncHandler, AsyncHandler> handler, CommandEnv env, Args args,
                                  CommandReply reply) {
    std::optional<CommandResult> result;
    try {
        if (const auto* sync = std::get_if<SyncHandler>(&handler))
            result.emplace((*sync)(env, args));
        else
            result.emplace(co_await std::get<AsyncHandler>(handler)(std::move(env), std::move(args)));
    } catch (const std::exception& error) {
        result.emplace(fail(error.what()));
    }
    reply(std::move(*result));
}

}  // namespace

bool invoke_handler(const CommandEnv& env, std::string name, nlohmann::json args, CommandReply reply) {
    for (const auto& entry : kCommands) {
        if (entry.name != name) continue;
        env.runtime.spawn(run_command(entry.handler, env, Args(std::move(name), std::move(args)), std::move(reply)));
        return true;
    }
    return false;
}

}  // namespace tarvelin
