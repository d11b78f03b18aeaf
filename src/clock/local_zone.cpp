#include "clock/local_zone.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>

namespace tarvelin {

const date::time_zone* find_zone(std::string_view name) {
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

namespace fs = std::filesystem;

// What is asked on every call: the link (or file) itself and, for a copied zone file, the name
// file beside it. A link is replaced, never changed in place, so its inode and times tell any
// change of where it points. Any difference means the zone may have changed.
struct Stamp {
    struct stat link {};
    struct stat name_file {};
    bool operator==(const Stamp& other) const {
        const auto key = [](const struct stat& s) {
            return std::tie(s.st_dev, s.st_ino, s.st_size, s.st_mtim.tv_sec, s.st_mtim.tv_nsec, s.st_ctim.tv_sec,
                            s.st_ctim.tv_nsec);
        };
        return key(link) == key(other.link) && key(name_file) == key(other.name_file);
    }
};

Stamp stamp_of(const fs::path& localtime) {
    Stamp stamp;
    if (::lstat(localtime.c_str(), &stamp.link) == 0 && S_ISLNK(stamp.link.st_mode)) return stamp;
    ::stat((localtime.parent_path() / "timezone").c_str(), &stamp.name_file);
    return stamp;
}

std::string link_target(const fs::path& localtime) {
    char buffer[4096];
    const ssize_t n = ::readlink(localtime.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

const date::time_zone& utc() {
    static const date::time_zone* zone = find_zone("Etc/UTC");
    if (!zone) std::abort();  // no time zone database at all: nothing sensible can run
    return *zone;
}

// "…/zoneinfo/Area/City" names Area/City; a relative link is read from the link's folder.
const date::time_zone* zone_of_link(const fs::path& localtime, const std::string& points_to) {
    constexpr std::string_view kMarker = "zoneinfo/";
    const std::string full = (localtime.parent_path() / points_to).lexically_normal().string();
    const auto at = full.rfind(kMarker);
    return at == std::string::npos ? nullptr : find_zone(std::string_view(full).substr(at + kMarker.size()));
}

const date::time_zone* zone_of_copy(const fs::path& localtime) {
    std::ifstream in(localtime.parent_path() / "timezone");
    std::string name;
    return std::getline(in, name) ? find_zone(name) : nullptr;
}

const date::time_zone& read_zone(const fs::path& localtime, const Stamp& stamp) {
    if (S_ISLNK(stamp.link.st_mode)) {
        if (const auto* zone = zone_of_link(localtime, link_target(localtime))) return *zone;
    }
    if (const auto* zone = zone_of_copy(localtime)) return *zone;
    return utc();
}

struct Known {
    fs::path localtime;
    Stamp stamp;
    const date::time_zone* zone = nullptr;
};

}  // namespace

const date::time_zone& system_zone(const fs::path& localtime) {
    static std::mutex lock;
    static Known last;  // the answer for the file asked about last (the system's, in use)
    const Stamp stamp = stamp_of(localtime);
    std::lock_guard hold(lock);
    if (!last.zone || last.localtime != localtime || !(last.stamp == stamp))
        last = Known{localtime, stamp, &read_zone(localtime, stamp)};
    return *last.zone;
}

const date::time_zone& local_zone() {
    // date::current_zone() ignores TZ, so honour it here ("TZ=:Europe/Berlin" form included).
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.front() == ':') name.remove_prefix(1);
        if (const auto* zone = find_zone(name)) return *zone;
    }
    return system_zone("/etc/localtime");
}

}  // namespace tarvelin
