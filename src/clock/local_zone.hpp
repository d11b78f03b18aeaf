#pragma once
// The local time zone, against which wall-clock times of day and texts for people are read
// and written. Functions that depend on it take the zone as an argument so tests can pin one.
#include <filesystem>
#include <string_view>

#include <date/tz.h>

namespace tarvelin {

// The zone the system has now: $TZ when it names a known zone, else the zone of
// /etc/localtime, else UTC. Asked on every use, so a change of the system's zone (or of $TZ) is
// followed without a restart; cheap, as the answer is kept until one of them changes.
const date::time_zone& local_zone();

// The zone that the file at `localtime` names, read as /etc/localtime is: a link into a zone
// folder ("…/zoneinfo/Europe/Berlin"), or a copied zone file with the zone's name in the file
// "timezone" beside it. The answer is kept until the link, the file or that name changes. UTC when
// no known zone can be read.
const date::time_zone& system_zone(const std::filesystem::path& localtime);

// A zone by its IANA name, or null when the name is unknown.
const date::time_zone* find_zone(std::string_view name);

}  // namespace tarvelin
