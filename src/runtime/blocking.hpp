#pragma once
// Blocking work on the runtime's blocking pool, awaited from a coroutine without holding a worker,
// and waits bounded by a deadline.
//
// GCC 12 destroys an aggregate temporary (a capturing lambda included) built inside a co_await
// expression twice: name the job first, then `co_await run_blocking(pool, std::move(job))`.
//
// The wait is cancellation-aware: when the awaiting coroutine is cancelled (a time-out raced
// against it with `||`, for example), it resumes at once with operation_aborted while the job
// keeps running on the pool; the job's result is then dropped. Asio's `||` alone waits for the
// losing side to finish, which would hold a time-out hostage to the blocking call.
#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarvelin {

namespace blocking_detail {

// A job may take a std::stop_token, which is signalled when its waiter gives up on it.
template <class Job>
decltype(auto) invoke(Job& job, std::stop_token stop) {
    if constexpr (std::invocable<Job&, std::stop_token>) {
        return job(std::move(stop));
    } else {
        return job();
    }
}

template <class Job>
using raw_result_t = decltype(invoke(std::declval<Job&>(), std::stop_token{}));

// void jobs still deliver a value so that one signature serves every job.
template <class Job>
using result_t = std::conditional_t<std::is_void_v<raw_result_t<Job>>, std::monostate, raw_result_t<Job>>;

template <class Job>
result_t<Job> run(Job& job, std::stop_token stop) {
    if constexpr (std::is_void_v<raw_result_t<Job>>) {
        invoke(job, std::move(stop));
        return {};
    } else {
        return invoke(job, std::move(stop));
    }
}

template <class R, class Handler>
struct Pending {
    using WorkExecutor = std::decay_t<decltype(asio::prefer(
        asio::get_associated_executor(std::declval<Handler&>()), asio::execution::outstanding_work.tracked))>;

    explicit Pending(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    // Whichever comes first, the job's end or the cancellation, completes the wait; the other is
    // dropped. The handler runs on its own executor, where its cancellation slot may be touched.
    static void complete(const std::shared_ptr<Pending>& self, std::optional<R> result, bool aborted = false) {
        if (self->done.exchange(true)) return;
        asio::post(self->work, [self, result = std::move(result), aborted]() mutable {
            Handler h = std::move(self->handler);
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(aborted ? std::make_exception_ptr(asio::system_error(asio::error::operation_aborted))
                                 : std::exception_ptr{},
                         std::move(result));
        });
    }

    std::atomic<bool> done{false};
    std::stop_source stop;
    Handler handler;
    WorkExecutor work;
};

// Completes the wait with no result when the pool drops the job without running it.
template <class R, class Handler, class Job>
class Posted {
public:
    Posted(std::shared_ptr<Pending<R, Handler>> pending, Job job)
        : pending_(std::move(pending)), job_(std::move(job)) {}
    Posted(Posted&&) = default;
    ~Posted() {
        if (pending_) Pending<R, Handler>::complete(pending_, std::nullopt);
    }

    void operator()() {
        std::optional<R> result;
        // A job whose waiter gave up before the pool reached it never starts.
        if (pending_->stop.stop_requested()) {
            pending_.reset();
            return;
        }
        try {
            result.emplace(run(job_, pending_->stop.get_token()));
        } catch (...) {
            // A job that throws ends without a result, as a dropped one does.
        }
        Pending<R, Handler>::complete(std::exchange(pending_, nullptr), std::move(result));
    }

private:
    std::shared_ptr<Pending<R, Handler>> pending_;
    Job job_;
};

}  // namespace blocking_detail

// Posts `job` to `pool` and completes with (exception, optional result): no result when the job
// threw or was dropped by a stopping pool; an operation_aborted exception when the waiter was
// cancelled first, in which case the job's stop token is signalled.
template <class Job, class Token>
auto async_run_blocking(BlockingPool& pool, Job job, Token&& token) {
    using R = blocking_detail::result_t<Job>;
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<R>)>(
        [&pool](auto handler, Job job) {
            using Pending = blocking_detail::Pending<R, decltype(handler)>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto pending = std::make_shared<Pending>(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Pending>(pending)](asio::cancellation_type) {
                    auto self = weak.lock();
                    if (!self || self->done.load()) return;
                    self->stop.request_stop();
                    Pending::complete(self, std::nullopt, true);
                });
            }
            pool.post(blocking_detail::Posted<R, decltype(handler), Job>(pending, std::move(job)));
        },
        token, std::move(job));
}

// Runs `job` on the blocking pool and awaits it. No result when the job threw or was dropped.
template <class Job>
asio::awaitable<std::optional<blocking_detail::result_t<Job>>> run_blocking(BlockingPool& pool, Job job) {
    co_return co_await async_run_blocking(pool, std::move(job), asio::use_awaitable);
}

// run_blocking for a job that answers a Result: a job that gave none (it threw, or a stopping
// pool dropped it) answers an error instead.
template <class Job>
asio::awaitable<blocking_detail::result_t<Job>> run_blocking_result(BlockingPool& pool, Job job) {
    auto result = co_await run_blocking(pool, std::move(job));
    if (result) co_return std::move(*result);
    co_return fail("blocking job ended without a result");
}

// Awaits `work` until `deadline` (a wait on the clock) completes; none when the deadline came
// first. The work is then cancelled and its coroutine unwinds (blocking jobs keep running, their
// results dropped).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> work, asio::awaitable<void> deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (std::move(work) || std::move(deadline));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

// run_blocking bounded by `deadline`: none when the deadline came first or the job gave no result.
template <class Job>
asio::awaitable<std::optional<blocking_detail::result_t<Job>>> run_blocking_for(BlockingPool& pool, Job job,
                                                                                asio::awaitable<void> deadline) {
    auto result = co_await with_timeout(run_blocking(pool, std::move(job)), std::move(deadline));
    co_return result ? std::move(*result) : std::nullopt;
}

}  // namespace tarvelin
