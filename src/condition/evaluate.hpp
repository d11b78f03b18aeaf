#pragma once
// Whether the watched condition of a condition trigger holds right now.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "condition/find_process.hpp"
#include "model/trigger.hpp"
#include "platform/disk_space.hpp"

namespace tarvelin {

// A network condition gives up on its target after this long, name resolution included.
inline constexpr std::chrono::milliseconds kNetworkBound{2000};

// True or false by the condition's rules; never fails. It blocks: a network condition for up
// to kNetworkBound, the others for one look at the system, so an asynchronous caller runs it
// on its blocking pool.
bool evaluate_condition(const ConditionSpec& condition);
// The same for one of a round of evaluations that share one process snapshot: `round` is taken
// at the first process condition that finds it empty and read by every later one.
bool evaluate_condition(const ConditionSpec& condition, std::optional<ProcessSnapshot>& round);

// "{last-write Unix seconds}-{size in bytes}" of the file or folder (links followed); none when
// its metadata cannot be read or it was last written before 1970.
std::optional<std::string> file_signature(std::string_view path);

// The used share of a disk in whole percent (halves rounded away from zero, clamped to
// 0..255); none for a disk of size 0.
std::optional<std::uint8_t> used_percent(const DiskSpace& space);

// The root path measured for a disk condition's drive: trimmed, with "\" appended unless it
// already ends with one.
std::string drive_root(std::string_view drive);

struct NetworkTarget {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const NetworkTarget&) const = default;
};

// "host:port" split at the last ':': the host trimmed, the port a decimal number from 1 to
// 65535 with an optional '+' and nothing else. None when the target cannot be used.
std::optional<NetworkTarget> parse_network_target(std::string_view target);

}  // namespace tarvelin
