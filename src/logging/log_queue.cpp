/*
 * Hands lines from the logging threads to one writer. push appends and counts under the mutex and
 * wakes take_all through ready_. The writer drains everything, writes it and calls mark_written,
 * which advances done_ and wakes wait_written through written_.
 */
#include "logging/log_queue.hpp"

#include <iterator>

namespace tarvelin {

bool LogQueue::push(QueuedLine line) {
    {
        std::lock_guard lock(mutex_);
        // A dropped line is not counted in pushed_, so wait_written never waits for it.
        if (lines_.size() >= capacity_) return false;
        lines_.push_back(std::move(line));
        ++pushed_;
    }
    ready_.notify_one();
    return true;
}

std::vector<QueuedLine> LogQueue::take_all() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    std::vector<QueuedLine> batch(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return batch;
}

void LogQueue::mark_written(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        done_ += count;
    }
    written_.notify_all();
}

void LogQueue::wait_written() {
    std::unique_lock lock(mutex_);
    // Lines pushed after this snapshot do not extend the wait.
    const std::uint64_t target = pushed_;
    written_.wait(lock, [&] { return done_ >= target; });
}

void LogQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

}  // namespace tarvelin
