/*
 * Starts the worker threads that run the io_context, and spawns tasks on their own strands.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

namespace tarvelin {

unsigned Runtime::default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned workers, std::size_t blocking_threads)
    : io_(static_cast<int>(workers)), keep_running_(io_.get_executor()), blocking_(blocking_threads) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    keep_running_.reset();
    // stop() makes every run() return, leaving any queued handlers unrun.
    io_.stop();
    for (auto& worker : workers_) worker.join();
    // The blocking jobs are joined only after every worker has returned.
    blocking_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(io_), std::move(task), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
}

}  // namespace tarvelin
