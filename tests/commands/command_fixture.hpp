#pragma once
// Drives the command table as the page does: a real store and settings file in a temporary
// folder on a clock the test moves, a recording application handle, and a blocking wait for the
// one reply.
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "config/config_store.hpp"
#include "shell/permissions.hpp"
#include "store/store.hpp"
#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_app.hpp"
#include "support/folder_schtasks.hpp"
#include "support/recording_power.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin::testing {

class CommandTest : public ::testing::Test {
protected:
    CommandTest()
        : app(std::make_shared<RecordingApp>()),
          env{make_state(), ActionEnv{runtime.blocking(), app, std::make_shared<RecordingPower>(), dir.path()},
              runtime, false, "1.0.0", folder_schtasks(dir / "units")} {}

    std::shared_ptr<AppState> make_state() {
        auto store = open_store(dir.path(), clock);
        if (!store) throw std::runtime_error(store.error());
        return std::make_shared<AppState>(
            AppState{*store, std::make_shared<ConfigStore>(dir / "settings.json", Settings{})});
    }

    CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto reply = promise->get_future();
        const bool handled = invoke_handler(env, name, std::move(args),
                                            [promise](CommandResult result) { promise->set_value(std::move(result)); });
        if (!handled) return fail(not_found_text(name));
        return testing::get_within(reply, "the reply of " + name);
    }

    // The answer of a call expected to succeed.
    nlohmann::ordered_json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto result = call(name, std::move(args));
        EXPECT_TRUE(result.ok()) << name << ": " << result.error();
        return result.ok() ? nlohmann::ordered_json::parse(result->text()) : nlohmann::ordered_json();
    }

    // The error text of a call expected to fail.
    std::string error(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto result = call(name, std::move(args));
        EXPECT_FALSE(result.ok()) << name << " answered " << (result.ok() ? result->text() : "");
        return result.ok() ? std::string() : result.error();
    }

    Store& db() { return *env.state->db; }
    std::int64_t clock_now() const { return unix_now(*clock); }

    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Runtime runtime{4, 8};
    std::shared_ptr<RecordingApp> app;
    CommandEnv env;
};

}  // namespace tarvelin::testing
