/*
 * Tests the blocking side of the runtime. run_blocking hands a job to a BlockingPool thread and
 * resumes the coroutine with the job's value as an optional; the optional is empty when the job
 * throws or is dropped. run_blocking_for and with_timeout end a wait at a deadline given as an
 * awaitable. The pool starts threads on demand, ends idle ones and drops jobs once stopped.
 * Deadlines mostly come from a manual clock, so a test moves time only after it has seen what must
 * happen first.
 */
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
#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::eventually;
using testing::get_within;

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
    // An exception in the job ends as an empty result instead of leaving the awaiting coroutine. A
    // job returning void still gives an engaged result.
    auto thrown = block_on(rt, run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); }));
    EXPECT_FALSE(thrown.has_value());
    auto done = block_on(rt, run_blocking(rt.blocking(), [] {}));
    EXPECT_TRUE(done.has_value());
}

TEST(RunBlocking, AJobDroppedByAStoppedPoolCompletesWithoutResult) {
    auto pool = std::make_unique<BlockingPool>(1);
    // Stopping and joining first means the job goes to a pool that no longer runs anything. Its
    // completion must still arrive, with an empty value.
    pool->stop();
    pool->join();
    std::promise<std::optional<int>> result;
    async_run_blocking(*pool, [] { return 1; },
                       [&](std::exception_ptr, std::optional<int> r) { result.set_value(r); });
    pool.reset();
    EXPECT_FALSE(get_within(result.get_future(), "the dropped job's completion").has_value());
}

// A job that runs until the test releases it, and notes whether its waiter gave up on it.
struct HeldJob {
    std::promise<void> started;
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
        // Only a token tied to a stop source can be stopped. So started is set when the job runs
        // under run_blocking_for, and not when it is posted with a default token.
        if (stop.stop_possible()) started.set_value();
        std::unique_lock lock(mutex);
        released_cv.wait(lock, stop, [&] { return released; });
        // Records whether a stop ended the first wait. The second wait then holds the job until
        // release, so the job keeps running after its waiter gave up.
        saw_stop.set_value(stop.stop_requested());
        released_cv.wait(lock, [&] { return released; });
        return 7;
    }
};

// The deadlines below are waits on a clock that only the test moves, so each comes exactly when
// the test has seen what must happen before it.
TEST(RunBlockingFor, TheDeadlineEndsTheWaitWhileTheJobKeepsRunning) {
    Runtime rt(2, 2);
    testing::ManualClock clock;
    auto job = std::make_shared<HeldJob>();
    auto started = job->started.get_future();
    auto stopped = job->saw_stop.get_future();
    // If the wait held on to the job, this would never return: the job is only released below.
    auto result = std::async(std::launch::async, [&] {
        return block_on(rt, run_blocking_for(rt.blocking(), [job](std::stop_token s) { return job->run(s); },
                                             clock.sleep_for(20ms)));
    });
    // Waiting for the start makes this the case of a running job; the next test covers a job that
    // is still queued.
    get_within(started, "the job's start");
    ASSERT_TRUE(clock.advance_when_sleeping(20ms));
    EXPECT_FALSE(get_within(result, "the wait").has_value());
    EXPECT_TRUE(get_within(stopped, "the job's stop")) << "the abandoned job is told through its stop token";
    job->release();
}

TEST(RunBlockingFor, AJobAbandonedBeforeThePoolReachedItNeverStarts) {
    Runtime rt(2, 1);
    testing::ManualClock clock;
    auto busy = std::make_shared<HeldJob>();
    // The busy job, posted first, keeps the pool occupied, so the timed job stays queued past its
    // deadline.
    rt.blocking().post([busy] { busy->run({}); });
    std::atomic<bool> started{false};
    auto result = std::async(std::launch::async, [&] {
        return block_on(rt, run_blocking_for(rt.blocking(), [&started] { started = true; }, clock.sleep_for(20ms)));
    });
    ASSERT_TRUE(clock.advance_when_sleeping(20ms));
    EXPECT_FALSE(get_within(result, "the wait").has_value());
    busy->release();
    // Joining lets the pool finish everything it still holds. started staying false then shows the
    // abandoned job was discarded, not run late.
    rt.blocking().join();
    EXPECT_FALSE(started.load());
}

TEST(RunBlockingFor, AJobDoneBeforeTheDeadlineGivesItsValue) {
    Runtime rt(2, 2);
    testing::ManualClock clock;
    auto result = block_on(rt, run_blocking_for(rt.blocking(), [] { return std::string("done"); }, clock.sleep_for(1h)));
    EXPECT_EQ(result, "done");
}

TEST(WithTimeout, AWaitInsideTheWorkIsCancelledAtTheDeadline) {
    Runtime rt(2, 2);
    testing::ManualClock clock;
    bool after_wait = false;
    auto work = [&]() -> asio::awaitable<int> {
        co_await clock.sleep_for(1h);
        after_wait = true;
        co_return 1;
    };
    auto result = std::async(std::launch::async, [&] { return block_on(rt, with_timeout(work(), clock.sleep_for(20ms))); });
    // Both the work's one-hour sleep and the 20 ms deadline must be waiting before the clock
    // moves. Otherwise the advance could come before the work's sleep exists.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(20ms);
    EXPECT_FALSE(get_within(result, "the wait").has_value());
    EXPECT_FALSE(after_wait);
    EXPECT_EQ(clock.sleepers(), 0u) << "the cancelled wait is gone";
}

TEST(WithTimeout, TheRealClocksDeadlineEndsAWaitThatNeverCompletes) {
    Runtime rt(2, 2);
    // A timer set to the largest time point never expires, so only the real clock's 1 ms deadline
    // can end the wait.
    auto gate = std::make_shared<asio::steady_timer>(rt.io(), asio::steady_timer::time_point::max());
    auto work = [gate]() -> asio::awaitable<int> {
        co_await gate->async_wait(asio::use_awaitable);
        co_return 1;
    };
    EXPECT_FALSE(block_on(rt, with_timeout(work(), real_clock()->sleep_for(1ms))).has_value());
}

TEST(BlockingPool, StartsThreadsOnDemandUpToItsLimit) {
    // At most two threads. Each may idle an hour before ending, so no thread ends during the test.
    BlockingPool pool(2, 1h);
    EXPECT_EQ(pool.threads(), 0u);
    std::promise<void> gate;
    const auto open = gate.get_future().share();
    std::atomic<int> ran{0};
    std::promise<void> two_running;
    for (int i = 0; i < 3; ++i) {
        pool.post([&, open] {
            if (++ran == 2) two_running.set_value();
            open.wait();
        });
    }
    get_within(two_running.get_future(), "two running jobs");
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(ran.load(), 2) << "the third job waits for a thread to come free";
    gate.set_value();
    pool.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(BlockingPool, AThreadWithNothingToDoEnds) {
    BlockingPool pool(4, 1ms);
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    get_within(done.get_future(), "the job");
    // With 1 ms of idle time the thread ends soon after the job. eventually polls because that
    // moment is not fixed.
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << pool.threads() << " threads left";
}

TEST(BlockingPool, StoppingDropsWaitingJobsAndLaterOnes) {
    BlockingPool pool(1, 1h);
    std::promise<void> gate;
    std::promise<void> running;
    pool.post([&] {
        running.set_value();
        gate.get_future().wait();
    });
    get_within(running.get_future(), "the first job");
    // Both later closures hold a copy of waiting, so its use count shows whether the pool still
    // keeps them. The first of them is queued behind the job that blocks the only thread.
    auto waiting = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    pool.post([&ran, waiting] { ++ran; });
    pool.stop();
    pool.post([&ran, waiting] { ++ran; });
    EXPECT_EQ(waiting.use_count(), 1) << "both dropped jobs are gone";
    gate.set_value();
    pool.join();
    EXPECT_EQ(ran.load(), 0);
}

// Coroutines take what they use as parameters: a capturing lambda's closure would be gone
// before the coroutine ends.
asio::awaitable<void> hold(std::promise<void>* started, std::shared_ptr<asio::steady_timer> gate) {
    started->set_value();
    // as_tuple makes the cancelled wait return its error instead of throwing out of the coroutine.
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
    // The second task is spawned only after the first is parked on a timer that never expires. Its
    // completion therefore shows the tasks do not run one after another.
    rt.spawn(hold(&first_started, gate));
    get_within(first_started.get_future(), "the first task");
    rt.spawn(note(&second_done));
    get_within(second_done.get_future(), "the second task beside the first");
    // The cancel is posted onto the io context rather than called from the test thread, since an
    // asio timer must not be touched from two threads at once.
    asio::post(rt.io(), [gate] { gate->cancel(); });
}

}  // namespace
}  // namespace tarvelin
