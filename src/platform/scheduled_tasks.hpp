#pragma once
// A stand-in for the Windows scheduled-task tool "schtasks": it takes the same argument lists
// ("/Create", "/Delete", "/Query" with "/TN", "/TR", "/SC", "/MO", "/F") and answers with an exit
// code and output texts as the tool does, and holds each task as systemd user units: a .service
// running the action, plus a .timer for a "MINUTE" schedule; "ONLOGON" makes the service wanted
// by graphical-session.target, a "MINUTE" schedule makes the timer wanted by timers.target. The "wants"
// links are written directly, so a registration is complete once its files are written;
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
    std::optional<std::filesystem::path> unit_dir;  // none: the tool cannot start
    SystemctlRunner systemctl;
};

// $XDG_CONFIG_HOME/systemd/user, else $HOME/.config/systemd/user (absolute values only); none
// when neither can be had.
std::optional<std::filesystem::path> user_unit_dir();

// The running user's unit folder and the real systemctl.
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
