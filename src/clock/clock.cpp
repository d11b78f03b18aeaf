/*
 * Backs the clock interface with the system clocks; sleep_until waits on an asio steady timer
 * created on the awaiting coroutine's executor, and real_clock returns one shared instance.
 */
#include "clock/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvelin {
namespace {

class RealClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_until(Monotonic deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

const ClockHandle& real_clock() {
    static const ClockHandle clock = std::make_shared<RealClock>();
    return clock;
}

std::int64_t unix_seconds(Clock::WallTime at) {
    // Floor, not truncation: an instant 0.5 s before the epoch gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace tarvelin
