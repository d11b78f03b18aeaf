#include "clock/zone_info.hpp"

// The rule reader's header names `hh_mm_ss` unqualified where both date's and C++20's are
// visible; declaring date's in its own namespace first makes the name unambiguous.
#include <date/date.h>
namespace Posix {
using date::hh_mm_ss;
}
#include <date/ptz.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarvelin {
namespace {

// Where the date library reads its zone files on this system.
constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";

// What follows a zone's last listed change.
struct Tail {
    date::sys_seconds from;
    // Offsets stay within a day, so until two days after the last listed change the listed
    // changes alone decide a wall time; the rule's next change lies months later.
    date::sys_seconds wall_from;
    Posix::time_zone rule;
};

// The footer of a zone file (version 2 and later): the text between the last two line feeds.
std::optional<std::string> footer_of(const std::string& zone_name) {
    std::ifstream in(kZoneInfoDir + zone_name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' || bytes.back() != '\n') return std::nullopt;
    const auto start = bytes.rfind('\n', bytes.size() - 2);
    if (start == std::string::npos || start + 2 >= bytes.size()) return std::nullopt;
    return bytes.substr(start + 1, bytes.size() - start - 2);
}

std::optional<Tail> read_tail(const date::time_zone& zone) {
    const auto footer = footer_of(zone.name());
    if (!footer) return std::nullopt;
    try {
        // Far past every listed change, the date library reports the last one as the start.
        const auto from = zone.get_info(date::sys_days{date::year{3000} / 1 / 1}).begin;
        const auto wall_from = from > date::sys_seconds::min() + date::days{2} ? from + date::days{2} : from;
        return Tail{from, wall_from, Posix::time_zone{*footer}};
    } catch (const std::exception&) {
        return std::nullopt;  // a footer the rule reader does not take: the listed changes alone
    }
}

// Read once per zone; zones live as long as the date library's database.
const Tail* tail_of(const date::time_zone& zone) {
    static std::mutex lock;
    static std::map<const date::time_zone*, std::optional<Tail>> tails;
    std::lock_guard hold(lock);
    auto found = tails.find(&zone);
    if (found == tails.end()) found = tails.emplace(&zone, read_tail(zone)).first;
    return found->second ? &*found->second : nullptr;
}

}  // namespace

date::sys_info zone_info(const date::time_zone& zone, date::sys_seconds instant) {
    const Tail* tail = tail_of(zone);
    if (tail && instant >= tail->from) return tail->rule.get_info(instant);
    return zone.get_info(instant);
}

date::local_info zone_info(const date::time_zone& zone, date::local_seconds wall_time) {
    const Tail* tail = tail_of(zone);
    if (tail && date::sys_seconds{wall_time.time_since_epoch()} >= tail->wall_from)
        return tail->rule.get_info(wall_time);
    return zone.get_info(wall_time);
}

}  // namespace tarvelin
