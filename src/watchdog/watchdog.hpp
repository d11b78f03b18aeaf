#pragma once
// The process watchdog: every period it looks at each enabled watchdog entry, restarts a program
// whose process was missing in two rounds in a row (within the cool-down and the restart limit),
// records every event as a run record, and gives an entry up (switched off, alert, notification,
// remote assistance) when its program cannot be started or its limit is used up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "actions/remote_assist.hpp"
#include "state/app_state.hpp"
#include "model/task.hpp"
#include "platform/process_list.hpp"
#include "runtime/blocking_pool.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace tarvelin {

inline constexpr std::string_view kWatchdogTarget = "tarvelin_lib::watchdog";

// Made once when the loop starts and owned by it; the maps are not stored, and only the copies
// that have ended are pruned. Times come from the store's clock.
struct WatchdogState {
    WatchdogState(StoreHandle db, std::shared_ptr<ConfigStore> config)
        : db(std::move(db)), config(std::move(config)) {}

    StoreHandle db;
    std::shared_ptr<ConfigStore> config;

    std::mutex misses_lock;
    std::unordered_map<std::string, std::uint32_t> misses;
    std::mutex restart_lock;
    std::unordered_map<std::string, std::int64_t> last_restart;
    // The copy of its program each entry started last (or took up from the stored "lastPid"),
    // while it may still run: it stands for the entry's process whatever its name, so that a name
    // that never matches what the entry starts does not start a second copy beside it. The start
    // time tells it from a later process given the same id.
    std::unordered_map<std::string, ProcessIdentity> started;

    // Where a give-up looks for the remote-assistance program besides the configured path.
    RemoteAssistSources remote_assist = system_remote_assist_sources();
};

// max("watchdog"."intervalSec", 2) seconds.
std::chrono::seconds watchdog_period(const Settings& settings);

// Endless: sleep one period on the store's clock, then one round; never returns. `blocking`, the
// pool of the runtime that runs the loop, carries the process lookups, program starts, store
// work, the alert and the notification.
asio::awaitable<void> watchdog_loop(std::shared_ptr<AppHandle> app, BlockingPool& blocking,
                                    std::shared_ptr<WatchdogState> state);

// One round: nothing while "suspended" is on; else reads the enabled watchdog rows and checks
// them one after another. Failures are logged at warn level, never returned.
asio::awaitable<void> watchdog_round(std::shared_ptr<WatchdogState> state, BlockingPool& blocking,
                                     std::shared_ptr<AppHandle> app);

// One entry's check; the error is a failed write-back of its task JSON.
asio::awaitable<Status> check_watchdog_entry(std::shared_ptr<WatchdogState> state, BlockingPool& blocking,
                                             std::shared_ptr<AppHandle> app, Task task);

// Starts the entry's program detached; its process id or the failure text. Blocks.
Result<std::uint32_t> restart_entry_program(const WatchdogSpec& spec);

// Switches the entry off with status "fail", alerts when alerts are enabled, notifies and starts
// remote assistance. Never fails.
asio::awaitable<void> watchdog_give_up(std::shared_ptr<WatchdogState> state, BlockingPool& blocking,
                                       std::shared_ptr<AppHandle> app, Task task, WatchdogSpec spec,
                                       std::int64_t now);

}  // namespace tarvelin
