#pragma once
// A zone's offsets at any instant or wall time. The zone files list changes only up to 2037 and
// state the rule that goes on after them in their footer (a POSIX TZ text), which the date
// library does not read; past the last listed change that rule holds here.
#include <date/tz.h>

namespace tarvelin {

date::sys_info zone_info(const date::time_zone& zone, date::sys_seconds instant);
date::local_info zone_info(const date::time_zone& zone, date::local_seconds wall_time);

}  // namespace tarvelin
