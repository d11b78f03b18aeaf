#pragma once
// The target of every log line of the scheduler loop and of task runs.
#include <string_view>

namespace tarvelin {

inline constexpr std::string_view kSchedulerLog = "tarvelin_lib::scheduler";

}  // namespace tarvelin
