#pragma once
// The local time zone, against which wall-clock times of day and texts for people are read
// and written. Functions that depend on it take the zone as an argument so tests can pin one.
#include <string_view>

#include <date/tz.h>

namespace tarvelin {

// The process's zone, chosen once: $TZ when it names a known zone, else the system's zone,
// else UTC.
const date::time_zone& local_zone();

// A zone by its IANA name, or null when the name is unknown.
const date::time_zone* find_zone(std::string_view name);

}  // namespace tarvelin
