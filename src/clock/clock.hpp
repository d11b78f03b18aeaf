#pragma once
// The one source of time for the store, the loops and the runs: the wall clock that stored
// times come from, a monotonic clock, and waits measured on it. The program runs on the
// system's; tests hand in a clock they move by hand, so that retries, time-outs and loop ticks
// happen when the test says instead of after real seconds.
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace tarvelin {

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using Monotonic = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual WallTime now() const = 0;
    virtual Monotonic monotonic() const = 0;
    // Completes once monotonic() has reached `deadline`. A cancelled wait ends at once with
    // operation_aborted, so a wait can serve as the losing side of a race. Awaited on a strand,
    // as every task of the runtime is.
    virtual asio::awaitable<void> sleep_until(Monotonic deadline) = 0;

    // The deadline is taken when this is called, not when the wait is awaited.
    asio::awaitable<void> sleep_for(Duration duration) { return sleep_until(monotonic() + duration); }
};

using ClockHandle = std::shared_ptr<Clock>;

// The system's clocks and the runtime's timers; one for the whole process.
const ClockHandle& real_clock();

// Whole Unix seconds, the form every stored time has (earlier instants round down).
std::int64_t unix_seconds(Clock::WallTime at);
inline std::int64_t unix_now(const Clock& clock) { return unix_seconds(clock.now()); }

}  // namespace tarvelin
