/*
 * Runs posted jobs on threads that start on demand. All counters, the queue and the thread list
 * share one mutex. A thread that ends cannot join itself, so it leaves its list entry in `ended_`;
 * the next enqueue or join joins it. stop() discards the waiting jobs, while join() lets the
 * threads drain the queue before they end.
 */
#include "runtime/blocking_pool.hpp"

namespace tarvelin {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::enqueue(std::unique_ptr<Work> work) {
    // Joining happens outside the lock, because an ending thread may still be releasing the mutex.
    reap();
    std::unique_lock lock(mutex_);
    if (closing_) {
        lock.unlock();
        work.reset();  // outside the lock: a dropped job may complete its waiter
        return;
    }
    queue_.push_back(std::move(work));
    // Idle threads that were woken but have not yet taken a job still count as idle, so a new
    // thread is needed whenever the jobs waiting outnumber them.
    if (queue_.size() > idle_ && live_ < max_threads_) {
        ++live_;
        // std::list iterators stay valid while other threads are added or spliced out, so each
        // thread can name its own entry.
        const auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { serve(self); });
    } else {
        lock.unlock();
        work_ready_.notify_one();
    }
}

void BlockingPool::serve(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work->run();
            // The job is destroyed before the lock is taken again, since its destructor may
            // complete a waiter.
            work.reset();
            lock.lock();
            continue;
        }
        if (closing_) break;
        ++idle_;
        // The wait fails only after keep_alive_ passes with no job and no close, and then the
        // thread ends.
        const bool woken = work_ready_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || closing_; });
        --idle_;
        if (!woken) break;
    }
    --live_;
    ended_.push_back(self);
    thread_ended_.notify_all();
}

void BlockingPool::reap() {
    Threads done;
    {
        std::lock_guard lock(mutex_);
        for (auto it : ended_) done.splice(done.end(), threads_, it);
        ended_.clear();
    }
    for (auto& thread : done) thread.join();
}

void BlockingPool::stop() {
    std::deque<std::unique_ptr<Work>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // The dropped jobs are destroyed at the end of the function, after the lock is released.
        dropped.swap(queue_);
        work_ready_.notify_all();
    }
}

void BlockingPool::join() {
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        work_ready_.notify_all();
        // serve() empties the queue before it checks closing_, so every queued job runs before
        // live_ reaches zero.
        thread_ended_.wait(lock, [&] { return live_ == 0; });
    }
    reap();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

}  // namespace tarvelin
