#pragma once
// The bounded queue between the logging threads and the writer: a push never waits for the
// writer and drops the line when the queue is full.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvelin {

struct QueuedLine {
    std::int64_t utc_day;  // picks the daily file
    std::string text;
};

class LogQueue {
public:
    explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is full and the line was dropped.
    bool push(QueuedLine line);
    // Waits for lines (or close) and takes all of them; empty once closed and drained.
    std::vector<QueuedLine> take_all();
    // The writer reports that everything it took has been written.
    void mark_written(std::size_t count);
    // Waits until every line pushed before the call has been written.
    void wait_written();
    void close();

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable written_;
    std::deque<QueuedLine> lines_;
    std::uint64_t pushed_ = 0;
    std::uint64_t done_ = 0;
    bool closed_ = false;
};

}  // namespace tarvelin
