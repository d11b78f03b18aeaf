#include "runtime/blocking.hpp"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "support/block_on.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

TEST(RunBlocking, DeliversTheJobsValueFromAPoolThread) {
    Runtime rt(2, 2);
    auto caller = std::this_thread::get_id();
    auto [value, ran_on] = block_on(rt, [&]() -> asio::awaitable<std::pair<int, std::thread::id>> {
        std::thread::id id;
        auto v = co_await run_blocking(rt.blocking(), [&] {
            id = std::this_thread::get_id();
            return 42;
        });
        co_return std::pair{v.value_or(-1), id};
    }());
    EXPECT_EQ(value, 42);
    EXPECT_NE(ran_on, caller);
}

TEST(RunBlocking, AJobThatThrowsOrReturnsNothingStillCompletes) {
    Runtime rt(2, 2);
    auto thrown = block_on(rt, run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); }));
    EXPECT_FALSE(thrown.has_value());
    auto done = block_on(rt, run_blocking(rt.blocking(), [] {}));
    EXPECT_TRUE(done.has_value());
}

TEST(RunBlocking, AJobDroppedByAStoppedPoolCompletesWithoutResult) {
    auto pool = std::make_unique<asio::thread_pool>(1);
    pool->stop();
    pool->join();
    std::promise<std::optional<int>> result;
    async_run_blocking(*pool, [] { return 1; },
                       [&](std::exception_ptr, std::optional<int> r) { result.set_value(r); });
    pool.reset();
    EXPECT_FALSE(result.get_future().get().has_value());
}

// A job that runs until the test releases it, and notes whether its waiter gave up on it.
struct HeldJob {
    std::mutex mutex;
    std::condition_variable_any released_cv;
    bool released = false;
    std::promise<bool> saw_stop;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
    int run(std::stop_token stop) {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, stop, [&] { return released; });
        saw_stop.set_value(stop.stop_requested());
        released_cv.wait(lock, [&] { return released; });
        return 7;
    }
};

TEST(RunBlockingFor, TheLimitEndsTheWaitWhileTheJobKeepsRunning) {
    Runtime rt(2, 2);
    auto job = std::make_shared<HeldJob>();
    auto stopped = job->saw_stop.get_future();
    // If the wait held on to the job, this would never return: the job is only released below.
    auto result = block_on(rt, run_blocking_for(rt.blocking(), [job](std::stop_token s) { return job->run(s); }, 20ms));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(stopped.get()) << "the abandoned job is told through its stop token";
    job->release();
}

TEST(RunBlockingFor, AJobAbandonedBeforeThePoolReachedItNeverStarts) {
    Runtime rt(2, 1);
    auto busy = std::make_shared<HeldJob>();
    asio::post(rt.blocking(), [busy] { busy->run({}); });
    std::atomic<bool> started{false};
    auto result = block_on(rt, run_blocking_for(rt.blocking(), [&started] { started = true; }, 20ms));
    EXPECT_FALSE(result.has_value());
    busy->release();
    rt.blocking().join();
    EXPECT_FALSE(started.load());
}

TEST(RunBlockingFor, AJobDoneWithinTheLimitGivesItsValue) {
    Runtime rt(2, 2);
    auto result = block_on(rt, run_blocking_for(rt.blocking(), [] { return std::string("done"); }, 60s));
    EXPECT_EQ(result, "done");
}

TEST(WithTimeout, ATimerInsideTheWorkIsCancelledAtTheLimit) {
    Runtime rt(2, 2);
    bool after_wait = false;
    auto work = [&]() -> asio::awaitable<int> {
        asio::steady_timer long_wait(co_await asio::this_coro::executor, 1h);
        co_await long_wait.async_wait(asio::use_awaitable);
        after_wait = true;
        co_return 1;
    };
    auto result = block_on(rt, with_timeout(work(), 20ms));
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(after_wait);
}

// Coroutines take what they use as parameters: a capturing lambda's closure would be gone
// before the coroutine ends.
asio::awaitable<void> hold(std::promise<void>* started, std::shared_ptr<asio::steady_timer> gate) {
    started->set_value();
    co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> note(std::promise<void>* done) {
    done->set_value();
    co_return;
}

TEST(Runtime, SpawnedTasksRunBesideEachOther) {
    Runtime rt(2, 2);
    std::promise<void> first_started;
    std::promise<void> second_done;
    auto gate = std::make_shared<asio::steady_timer>(rt.io(), asio::steady_timer::time_point::max());
    rt.spawn(hold(&first_started, gate));
    first_started.get_future().wait();
    rt.spawn(note(&second_done));
    EXPECT_EQ(second_done.get_future().wait_for(60s), std::future_status::ready);
    asio::post(rt.io(), [gate] { gate->cancel(); });
}

}  // namespace
}  // namespace tarvelin
