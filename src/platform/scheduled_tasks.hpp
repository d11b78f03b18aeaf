#pragma once
// A stand-in for the Windows scheduled-task tool "schtasks": it takes the same argument lists
// ("/Create", "/Delete", "/Query" with "/TN", "/TR", "/SC", "/MO", "/F") and answers with an exit
// code and output texts as the tool does. A "MINUTE" task is a systemd user service (with
// KillMode=process and the registering session's display and bus variables) plus a .timer wanted
// by timers.target; an "ONLOGON" task is an XDG autostart entry, which every desktop starts at
// logon. The files are written directly, so a registration is complete once they are written;
// systemctl is then asked (best effort) to reload and start the timer in the running session.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tarvelin {

struct ToolAnswer {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs "systemctl --user" with these arguments and waits; the outcome is not looked at.
using SystemctlRunner = std::function<void(const std::vector<std::string>& args)>;

struct TaskScheduler {
    // The user's configuration folder, holding "systemd/user" and "autostart"; none: the tool
    // cannot start, and says why (kNoUserFolder).
    std::optional<std::filesystem::path> config_dir;
    SystemctlRunner systemctl;
};

// The running user's configuration folder (user_folders) and the real systemctl.
TaskScheduler system_task_scheduler();

// One run of the tool. The error is the system's text when the tool cannot start at all.
Result<ToolAnswer> run_schtasks(const TaskScheduler& scheduler, const std::vector<std::string>& args);

// The tool as its callers see it: one run per call.
using SchtasksTool = std::function<Result<ToolAnswer>(const std::vector<std::string>& args)>;

// run_schtasks on the system's task scheduler.
SchtasksTool system_schtasks();

// The unit name (without suffix) that holds the task of that name: its ASCII letters and digits
// lower-cased, every other run of characters one dash, no dash at either end.
std::string unit_name_of(std::string_view task_name);

}  // namespace tarvelin
