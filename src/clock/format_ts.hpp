#pragma once
// The local time text that people read: "%Y-%m-%d %H:%M:%S" in the local time zone.
#include <cstdint>
#include <string>

#include <date/tz.h>

#include "clock/civil.hpp"

namespace tarvelin {

// Unix seconds as local wall-clock text; the decimal number itself when the instant's UTC date
// lies outside the years -262143 to 262142. Never fails.
std::string format_ts(std::int64_t unix_seconds, const date::time_zone& zone);
std::string format_ts(std::int64_t unix_seconds);

}  // namespace tarvelin
