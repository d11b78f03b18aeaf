/*
 * Decides whether a condition trigger's condition holds by dispatching on its kind: disk usage
 * against a threshold, a process running or not, a path being there, or a TCP connection
 * succeeding. Process conditions evaluated in one round can share a single snapshot that the
 * caller owns and that is taken lazily at the first process condition. The one-argument form gives
 * each call its own empty snapshot. The helpers below compute the used percent, the drive root and
 * the host:port split used by those checks, plus a file's time-and-size signature.
 */
#include "condition/evaluate.hpp"

#include <algorithm>
#include <cmath>

#include "condition/find_process.hpp"
#include "platform/file_info.hpp"
#include "platform/tcp_connect.hpp"
#include "util/decimal.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace tarvelin {
namespace {

bool disk_met(const ConditionSpec::Disk& c) {
    // A threshold of 0 is never met, rather than being met by every disk.
    if (c.above == 0) return false;
    const auto space = disk_space(drive_root(c.drive));
    if (!space) return false;
    const auto used = used_percent(*space);
    // A disk of size 0 (no percent) or one below the threshold is not met. Example: above 80 with
    // 79.6% used rounds to 80 and is met.
    return used && *used >= c.above;
}

bool process_met(const ConditionSpec::Process& c, std::optional<ProcessSnapshot>& round) {
    // Only the first process condition of a round pays for a snapshot; later ones reuse it.
    if (!round) round = ProcessSnapshot::take();
    const bool running = round->running(c.name);
    return c.state == ProcessState::Exists ? running : !running;
}

bool network_met(const ConditionSpec::Network& c) {
    const auto target = parse_network_target(c.target);
    // A target that does not parse counts as not connected, so a Down condition holds for it.
    const bool connected = target && tcp_connect(target->host, target->port, kNetworkBound);
    return c.state == NetworkState::Up ? connected : !connected;
}

}  // namespace

bool evaluate_condition(const ConditionSpec& condition) {
    std::optional<ProcessSnapshot> own;
    return evaluate_condition(condition, own);
}

bool evaluate_condition(const ConditionSpec& condition, std::optional<ProcessSnapshot>& round) {
    return std::visit(Overloaded{
                          [](const ConditionSpec::Disk& c) { return disk_met(c); },
                          [&round](const ConditionSpec::Process& c) { return process_met(c, round); },
                          // Both states ask whether the path is there; changes are the scheduler's.
                          [](const ConditionSpec::File& c) { return file_info(c.path).has_value(); },
                          [](const ConditionSpec::Network& c) { return network_met(c); },
                      },
                      condition.kind);
}

std::optional<std::string> file_signature(std::string_view path) {
    const auto info = file_info(path);
    // A last write before 1970 gives no signature rather than a negative number in the text.
    if (!info || info->modified_seconds < 0) return std::nullopt;
    return std::to_string(info->modified_seconds) + "-" + std::to_string(info->size);
}

std::optional<std::uint8_t> used_percent(const DiskSpace& space) {
    if (space.total_bytes == 0) return std::nullopt;
    const double total = static_cast<double>(space.total_bytes);
    // Example: total 1000 bytes with 250 free gives (1000 − 250) / 1000 × 100 = 75.0, answered as
    // 75.
    const double used = (total - static_cast<double>(space.free_bytes)) / total * 100.0;
    // Free space above the total would make the share negative; the clamp turns that into 0.
    return static_cast<std::uint8_t>(std::clamp(std::round(used), 0.0, 255.0));
}

std::string drive_root(std::string_view drive) {
    std::string root(trim_unicode_ws(drive));
    if (!root.ends_with('\\')) root += '\\';
    return root;
}

std::optional<NetworkTarget> parse_network_target(std::string_view target) {
    // Splitting at the last colon keeps any colons inside the host; "::1:8080" gives host "::1"
    // and port 8080.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_unsigned(target.substr(colon + 1), 65535);
    // Port 0 is refused here, since parse_unsigned only bounds the value from above.
    if (!port || *port == 0) return std::nullopt;
    return NetworkTarget{std::string(trim_unicode_ws(target.substr(0, colon))), static_cast<std::uint16_t>(*port)};
}

}  // namespace tarvelin
