#pragma once
// A clock that stands still until the test moves it. Waits on it end when the test advances the
// clock past their deadline, never by themselves, so a test drives retries, time-outs and loop
// ticks step by step: wait until the code under test sleeps, look, advance, look again.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "clock/clock.hpp"
#include "support/bounded_wait.hpp"

namespace tarvelin::testing {

class ManualClock final : public Clock {
public:
    // 2023-11-14 22:13:20 UTC, a fixed start so that times in records are known.
    static constexpr std::int64_t kStart = 1'700'000'000;

    WallTime now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    Monotonic monotonic() const override {
        std::lock_guard lock(mutex_);
        return mono_;
    }

    // The wait is a timer that never expires by itself; reaching the deadline cancels it on the
    // waiter's strand, and a flag tells that end from the cancellation of the waiter.
    asio::awaitable<void> sleep_until(Monotonic deadline) override {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        auto sleeper = std::make_shared<Sleeper>(Sleeper{deadline, timer, false});
        {
            std::lock_guard lock(mutex_);
            if (deadline <= mono_) co_return;
            sleepers_.push_back(sleeper);
            changed_.notify_all();
        }
        auto [error] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        std::lock_guard lock(mutex_);
        std::erase(sleepers_, sleeper);
        if (!sleeper->woken) throw asio::system_error(error ? error : asio::error::operation_aborted);
    }

    // Moves both clocks on and ends every wait whose deadline has come.
    void advance(Duration step) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
        mono_ += step;
        for (const auto& sleeper : sleepers_) {
            if (sleeper->woken || sleeper->deadline > mono_) continue;
            sleeper->woken = true;
            // The waiter's coroutine owns the timer; one destroyed meanwhile needs no wake-up.
            if (auto timer = sleeper->timer.lock()) {
                asio::post(timer->get_executor(), [weak = sleeper->timer] {
                    if (auto alive = weak.lock()) alive->cancel();
                });
            }
        }
    }

    // Blocks until `count` waits are pending (not yet reached by an advance); false when that
    // has not happened within the tests' bound: the program never went to sleep, or slept less.
    bool wait_for_sleepers(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return pending() >= count; });
    }

    // Waits for one pending wait, then advances by `step`: one turn of a loop that sleeps.
    bool advance_when_sleeping(Duration step) {
        if (!wait_for_sleepers(1)) return false;
        advance(step);
        return true;
    }

    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return pending();
    }

private:
    struct Sleeper {
        Monotonic deadline;
        std::weak_ptr<asio::steady_timer> timer;
        bool woken;
    };

    std::size_t pending() const {
        return static_cast<std::size_t>(
            std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& s) { return !s->woken; }));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    WallTime wall_{std::chrono::seconds(kStart)};
    Monotonic mono_{std::chrono::hours(1)};
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace tarvelin::testing
