/*
 * Plain value records for the settings, grouped into watchdog, alert and matrix parts, each
 * compared member by member through defaulted equality; the member initializers are the values a
 * record holds before any key is read into it.
 */
#pragma once
// The program's settings, the content of "settings.json".
#include <cstdint>
#include <string>

namespace tarvelin {

// The enumerator order must match the name tables the JSON code indexes by value, so RunOnce, at
// position 0, is written as "runOnce".
enum class MissedRunPolicy { RunOnce, Skip };
enum class AlertChannel { Wecom, Dingtalk, Custom };

struct WatchdogDefaults {
    std::uint32_t intervalSec = 5;
    std::uint32_t cooldownSec = 30;
    std::uint32_t maxRestarts = 5;
    bool operator==(const WatchdogDefaults&) const = default;
};

struct AlertSettings {
    bool enabled = false;
    AlertChannel channel = AlertChannel::Wecom;
    std::string url;
    std::string bodyTemplate;
    bool operator==(const AlertSettings&) const = default;
};

struct MatrixSettings {
    std::string remoteAssistPath;
    std::string defaultTarget;
    bool operator==(const MatrixSettings&) const = default;
};

struct Settings {
    std::string language = "zh-CN";
    bool autoStart = true;
    bool startMinimized = true;
    MissedRunPolicy missedRunPolicy = MissedRunPolicy::RunOnce;
    bool selfWatchdog = true;
    WatchdogDefaults watchdog;
    AlertSettings alert;
    MatrixSettings matrix;
    bool suspended = false;
    bool operator==(const Settings&) const = default;
};

}  // namespace tarvelin
