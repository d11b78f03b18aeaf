#pragma once
// The async runtime: an io_context run by a worker pool, plus a separate pool for blocking work.
#include <cstddef>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "runtime/blocking_pool.hpp"

namespace tarvelin {

class Runtime {
public:
    // Blocking jobs may wait a long time for a child process, so the pool may grow wide; its
    // threads start on demand and end when idle.
    static constexpr std::size_t kBlockingThreads = 64;

    explicit Runtime(unsigned workers = default_workers(), std::size_t blocking_threads = kBlockingThreads);
    // Stops the workers, then waits for blocking jobs that are still running.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    BlockingPool& blocking() { return blocking_; }

    // Starts a task of its own on a fresh strand (so its cancellation and resumption never race).
    // Its result is dropped; an exception escaping it is a broken invariant and ends the process.
    void spawn(asio::awaitable<void> task);

    static unsigned default_workers();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
};

}  // namespace tarvelin
