/*
 * Plain data records of a task and its watchdog part, compared member by member; their default
 * values are what a reader keeps for every key the JSON omits.
 */
#pragma once
// One scheduled task or one watchdog entry (a task whose watchdog part is present).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/action.hpp"
#include "model/trigger.hpp"

namespace tarvelin {

// Order matches the names skip and stop, which are converted through the integer value.
enum class OnFailure { Skip, Stop };

struct WatchdogSpec {
    std::string processName;
    std::string exePath;
    std::string args;
    std::string workdir;
    std::uint32_t maxRestarts = 5;
    std::uint32_t cooldownSec = 30;
    // Written as null when empty.
    std::optional<std::int64_t> pausedUntil;
    std::uint32_t restartCount = 0;
    std::optional<std::uint32_t> lastPid;
    bool operator==(const WatchdogSpec&) const = default;
};

struct Task {
    std::string id;
    std::string name;
    // A required key, so a successful read always replaces this default.
    bool enabled = false;
    Trigger trigger;
    Action action;
    std::uint32_t retryCount = 0;
    std::uint32_t retryDelaySec = 30;
    std::uint32_t timeoutSec = 0;
    bool alertOnFail = false;
    std::vector<std::string> dependsOn;
    OnFailure onFailure = OnFailure::Skip;
    std::optional<WatchdogSpec> watchdog;
    std::optional<std::int64_t> nextRunAt;
    std::optional<std::int64_t> lastRunAt;
    std::optional<std::string> lastStatus;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    bool operator==(const Task&) const = default;
};

}  // namespace tarvelin
