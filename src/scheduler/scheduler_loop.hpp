#pragma once
// The scheduler: a tick every second runs the due tasks and, on every second tick, looks at the
// condition triggers. Runs are awaited inside the loop, one after another.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "actions/dispatch.hpp"
#include "base/app_state.hpp"
#include "scheduler/clock.hpp"

namespace tarvelin {

// One tick, given the count of earlier ticks that were not suspended; answers the count after
// it. Nothing happens while the settings say suspended. Otherwise the due phase runs, and the
// condition phase after it when the count before the tick is odd. Each phase reads `clock` once
// as it begins.
asio::awaitable<std::uint64_t> scheduler_tick(AppState state, ActionEnv env, std::uint64_t ticks, UnixClock clock);

// The endless loop: the first tick at once, then one a second; ticks that fall due while a tick
// is busy are skipped, and the next one comes at once after it. Never returns.
asio::awaitable<void> scheduler_loop(AppState state, ActionEnv env);

}  // namespace tarvelin
