#include "platform/idle_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace tarvelin {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A run that has just ended is often followed by another (a chain of tasks, retries): the heap
// is given back when none has come for this long.
constexpr auto kSettle = std::chrono::seconds(10);

// Counts the heavy runs under way and gives the heap back kSettle after the last has ended.
class HeavyRuns {
public:
    static HeavyRuns& instance() {
        static HeavyRuns runs;
        return runs;
    }

    void begin() {
        std::lock_guard lock(mutex_);
        ++running_;
        due_.reset();
    }

    void end() {
        {
            std::lock_guard lock(mutex_);
            if (--running_ == 0) due_ = SteadyClock::now() + kSettle;
        }
        wake_.notify_one();
    }

private:
    void settle(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (!due_) {
                wake_.wait(lock, stop, [this] { return due_.has_value(); });
            } else if (const auto due = *due_; SteadyClock::now() < due) {
                // Wakes at the moment (or when stopped); a moment moved on meanwhile is waited for anew.
                wake_.wait_until(lock, stop, due, [] { return false; });
            } else {
                due_.reset();
                lock.unlock();
                ::malloc_trim(0);
                lock.lock();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::size_t running_ = 0;
    std::optional<SteadyClock::time_point> due_;  // none while a run works or all is given back
    std::jthread waiter_{[this](std::stop_token stop) { settle(std::move(stop)); }};
};

}  // namespace

void keep_freed_memory() {
    constexpr int kKept = 256 * 1024 * 1024;
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, kKept);
    ::mallopt(M_TRIM_THRESHOLD, kKept);
}

void give_back_idle_memory() {
    ::malloc_trim(0);
    // Lines of /proc/self/maps: "start-end perms offset dev inode path".
    std::ifstream maps("/proc/self/maps");
    std::string range, perms, offset, device, inode, path;
    while (maps >> range >> perms >> offset >> device >> inode) {
        std::getline(maps, path);
        // Code only: data mappings may hold pages this process wrote, which would go to swap.
        if (perms.size() < 3 || perms[2] != 'x' || perms[1] == 'w') continue;
        if (path.find('/') == std::string::npos) continue;
        const auto dash = range.find('-');
        const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        ::madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(start)), end - start, MADV_PAGEOUT);
    }
}

HeavyRun::HeavyRun() { HeavyRuns::instance().begin(); }

HeavyRun::~HeavyRun() { HeavyRuns::instance().end(); }

}  // namespace tarvelin
