#pragma once
// The system clock as Unix seconds, the form every stored time has.
#include <chrono>
#include <cstdint>

namespace tarvelin {

inline std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace tarvelin
