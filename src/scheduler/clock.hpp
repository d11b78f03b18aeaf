#pragma once
// The scheduler's reading of the wall clock: whole Unix seconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarvelin {

// A source of the current time, so that a tick can be driven with chosen instants.
using UnixClock = std::function<std::int64_t()>;

inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The target of every log line of the scheduler loop and of task runs.
inline constexpr std::string_view kSchedulerLog = "tarvelin_lib::scheduler";

}  // namespace tarvelin
