#pragma once
// The setup step: run once on the main thread when the shell's event loop is ready.
#include <string_view>

#include "shell/app_shell.hpp"
#include "store/store.hpp"
#include "trigger/next_run.hpp"
#include "util/result.hpp"

namespace tarvelin {

// How a start that cannot set itself up begins its line on stderr.
inline constexpr std::string_view kWillNotStart = "Tarvelin will not start: ";

// Log file, settings, database, restored schedules, the registered state, tray, main window,
// the two loops, self-watchdog, logon entry, closing log line. An error stops the program; it
// names what could not be set up (the log, the database) and why. A database that cannot be
// opened, or whose tasks, condition state or schema are damaged, or one of whose task rows does
// not read (named by its id), is logged too, and shown as a desktop notification when the start
// was made with "--minimized" or "--selfcheck".
Status setup_app(AppShell& shell);

// Recomputes the next run time of every enabled row of type "task" from now and stores them in
// one transaction; the first failure is logged and ends the step.
void restore_schedules(Store& db, Instant now);

// The scheduler loop and the watchdog loop, each a task of its own on the runtime.
void start_loops(AppShell& shell, const AppState& state);

// Creates or removes the logon entry as a task on the runtime; the outcome is dropped.
void sync_autostart(AppShell& shell, bool enabled);

}  // namespace tarvelin
