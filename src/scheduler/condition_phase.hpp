#pragma once
// The condition phase of a scheduler tick: every condition trigger is evaluated, the stretch of
// met evaluations is remembered in table cond_state, and the task fires once its condition has
// held long enough and its cool-down is over.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "actions/dispatch.hpp"
#include "base/app_state.hpp"

namespace tarvelin {

// One evaluation of a condition: whether it is met and, for a file watched for changes, the
// file's current signature (none otherwise, and none when the file cannot be read).
struct CondCheck {
    bool met = false;
    std::optional<std::string> sig;
};

// What an evaluation does to the remembered state.
struct CondStep {
    std::optional<CondState> write;  // the row to store, when it changes
    bool started = false;            // a stretch of met evaluations begins
    bool fire = false;               // the task runs
};

// The step for an evaluation at `now` of a task whose state is `stored`. A file watched for
// changes keeps its signature from before the change until the firing, so one change fires
// once the condition has held `duration_sec`.
CondStep next_cond_step(const CondState& stored, const CondCheck& check, std::int64_t now, std::uint32_t duration_sec,
                        bool watches_changes);

// Evaluates every enabled condition task in turn, awaiting each firing run. Errors of the store
// or of a stored task text end the phase with a warn line.
asio::awaitable<void> condition_phase(AppState state, ActionEnv env, std::int64_t now);

}  // namespace tarvelin
