#include "scheduler/scheduler_loop.hpp"

#include <chrono>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config/config_store.hpp"
#include "scheduler/condition_phase.hpp"
#include "scheduler/due_phase.hpp"

namespace tarvelin {

asio::awaitable<std::uint64_t> scheduler_tick(AppState state, ActionEnv env, std::uint64_t ticks, UnixClock clock) {
    if (settings_snapshot(*state.config).suspended) co_return ticks;
    co_await due_phase(state, env, clock());
    if (ticks % 2 == 1) co_await condition_phase(state, env, clock());
    co_return ticks + 1;
}

asio::awaitable<void> scheduler_loop(AppState state, ActionEnv env) {
    constexpr auto kPeriod = std::chrono::seconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t ticks = 0;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        UnixClock clock = unix_now;
        ticks = co_await scheduler_tick(state, env, ticks, std::move(clock));
        next += kPeriod;
        if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
    }
}

}  // namespace tarvelin
