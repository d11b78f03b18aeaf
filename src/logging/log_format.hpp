#pragma once
// The log file's line form and daily file name, both by UTC.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace tarvelin {

using LogTime = std::chrono::system_clock::time_point;

// Days since 1970-01-01 of the instant's UTC date.
std::int64_t utc_day_of(LogTime time);

// "2025-03-01T12:00:00.123456Z  INFO tarvelin_lib: message\n" (microseconds truncated, the
// level right-aligned in five characters).
std::string format_log_line(LogTime time, LogLevel level, std::string_view target, std::string_view message);

// "tarvelin.log.2025-03-01" for the UTC day.
std::string log_file_name(std::int64_t utc_day);

}  // namespace tarvelin
