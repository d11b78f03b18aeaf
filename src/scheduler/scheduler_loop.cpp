#include "scheduler/scheduler_loop.hpp"

#include <chrono>
#include <utility>

#include "config/config_store.hpp"
#include "scheduler/due_phase.hpp"

// GCC 12 takes asio's own frame allocation and deallocation for a mismatched pair once it
// inlines a coroutine frame's destruction (GCC bug 109224); the pair matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarvelin {

asio::awaitable<void> scheduler_tick(AppState state, ActionEnv env, std::shared_ptr<SchedulerLoopState> loop) {
    if (settings_snapshot(*state.config).suspended) co_return;
    Clock& clock = state.db->clock();
    co_await due_phase(state, env, unix_now(clock));
    if (loop->ticks % 2 == 1) co_await condition_phase(state, env, loop->condition_tasks, unix_now(clock));
    ++loop->ticks;
}

asio::awaitable<void> scheduler_loop(AppState state, ActionEnv env) {
    constexpr auto kPeriod = std::chrono::seconds(1);
    Clock& clock = state.db->clock();
    auto loop = std::make_shared<SchedulerLoopState>();
    auto next = clock.monotonic();
    for (;;) {
        co_await clock.sleep_until(next);
        co_await scheduler_tick(state, env, loop);
        next += kPeriod;
        if (const auto now = clock.monotonic(); next < now) next = now;
    }
}

}  // namespace tarvelin
