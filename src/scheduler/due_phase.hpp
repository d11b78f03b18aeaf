#pragma once
// The due phase of a scheduler tick: the scheduled tasks whose next run time has come, with the
// rule for runs found late.
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "actions/execute_action.hpp"
#include "state/app_state.hpp"
#include "util/result.hpp"

namespace tarvelin {

// At most this many due tasks are taken per tick; the rest wait for a later one.
inline constexpr std::int64_t kDuePerTick = 8;
// A run found up to this many seconds late is simply run.
inline constexpr std::int64_t kOnTimeSeconds = 600;
// A run found this late or later is dropped under the "runOnce" policy.
inline constexpr std::int64_t kDropAfterSeconds = 86400;

// Runs or skips each of the due tasks that the due query at `now` selected, in turn, awaiting
// every run; the store's work runs on the blocking pool. An error of the query or of the store
// ends the phase with a warn line.
asio::awaitable<void> due_phase(AppState state, ActionEnv env, std::int64_t now, Result<std::vector<std::string>> due);

}  // namespace tarvelin
