#include "clock/local_zone.hpp"

#include <cstdlib>
#include <exception>
#include <string>

namespace tarvelin {

const date::time_zone* find_zone(std::string_view name) {
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

const date::time_zone& choose_zone() {
    // date::current_zone() ignores TZ, so honour it here ("TZ=:Europe/Berlin" form included).
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.front() == ':') name.remove_prefix(1);
        if (const auto* zone = find_zone(name)) return *zone;
    }
    try {
        return *date::current_zone();
    } catch (const std::exception&) {
    }
    if (const auto* utc = find_zone("Etc/UTC")) return *utc;
    std::abort();  // no time zone database at all: nothing sensible can run
}

}  // namespace

const date::time_zone& local_zone() {
    static const date::time_zone& zone = choose_zone();
    return zone;
}

}  // namespace tarvelin
