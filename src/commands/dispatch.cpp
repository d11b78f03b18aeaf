#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "commands/handlers.hpp"
#include "runtime/blocking_pool.hpp"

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
CommandResult run_sync(SyncHandler handler, const CommandEnv& env, const Args& args) {
    try {
        return handler(env, args);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

asio::awaitable<CommandResult> run_async(AsyncHandler handler, CommandEnv env, Args args) {
    try {
        co_return co_await handler(std::move(env), std::move(args));
    } catch (const std::exception& error) {
        co_return fail(error.what());
    }
}

asio::awaitable<void> run_command(AsyncHandler handler, CommandEnv env, Args args, CommandReply reply) {
    reply(co_await run_async(handler, std::move(env), std::move(args)));
}

// The synchronous handlers block (the store, the settings file), so they run on the blocking
// pool: a slow disk then holds that call alone, never the runtime's workers. The call goes to the
// pool straight from the caller and answers from there, so a short command costs two hand-overs
// between threads and no more. It answers once: with the handler's result, or with the error of a
// job that gave none when the handler threw something else or a stopping pool dropped it unrun.
class SyncCall {
public:
    SyncCall(SyncHandler handler, CommandEnv env, Args args, CommandReply reply)
        : handler_(handler), env_(std::move(env)), args_(std::move(args)), reply_(std::move(reply)) {}
    SyncCall(SyncCall&& other) noexcept
        : handler_(other.handler_),
          env_(std::move(other.env_)),
          args_(std::move(other.args_)),
          reply_(std::exchange(other.reply_, nullptr)) {}
    SyncCall& operator=(SyncCall&&) = delete;
    ~SyncCall() {
        if (reply_) reply_(fail(kNoResult));
    }

    void operator()() {
        CommandResult result = fail(kNoResult);
        try {
            result = run_sync(handler_, env_, args_);
        } catch (...) {
            return;
        }
        std::exchange(reply_, nullptr)(std::move(result));
    }

private:
    static constexpr const char* kNoResult = "blocking job ended without a result";
    SyncHandler handler_;
    CommandEnv env_;
    Args args_;
    CommandReply reply_;
};

}  // namespace

bool invoke_handler(const CommandEnv& env, std::string name, nlohmann::json args, CommandReply reply) {
    for (const auto& entry : kCommands) {
        if (entry.name != name) continue;
        Args call(std::move(name), std::move(args));
        if (const auto* sync = std::get_if<SyncHandler>(&entry.handler)) {
            env.actions.blocking.post(SyncCall(*sync, env, std::move(call), std::move(reply)));
        } else {
            env.runtime.spawn(run_command(std::get<AsyncHandler>(entry.handler), env, std::move(call), std::move(reply)));
        }
        return true;
    }
    return false;
}

}  // namespace tarvelin
