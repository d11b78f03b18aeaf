#pragma once
// The scheduler: a tick every second runs the due tasks and, on every second tick, looks at the
// condition triggers. Runs are awaited inside the loop, one after another.
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "actions/execute_action.hpp"
#include "state/app_state.hpp"
#include "scheduler/condition_phase.hpp"

namespace tarvelin {

// What the loop keeps from one tick to the next.
struct SchedulerLoopState {
    std::uint64_t ticks = 0;  // the ticks that were not suspended
    bool unsaved_reported = false;  // next run times that could not be written were logged
    bool records_reported = false;  // run records that could not be written were logged
    std::shared_ptr<ConditionTasks> condition_tasks = std::make_shared<ConditionTasks>();
};

// One tick. Nothing happens while the settings say suspended. Otherwise the next run times and run
// records that earlier writes could not store are written (each kind logged once when it begins
// to be kept, and once when it is written), the due
// phase runs, and the condition phase after it when the count of earlier ticks is odd; then the
// count steps. Each phase reads the store's clock once as it begins.
asio::awaitable<void> scheduler_tick(AppState state, ActionEnv env, std::shared_ptr<SchedulerLoopState> loop);

// The program ends: the run records still kept get a last try, and the log says how many could
// not be kept (they end with the process), or else that the kept ones are written now. Nothing
// when none was kept.
void save_kept_records_at_end(Store& db);

// The endless loop on the store's clock: the first tick at once, then one a second; ticks that
// fall due while a tick is busy are skipped, and the next one comes at once after it. Never
// returns.
asio::awaitable<void> scheduler_loop(AppState state, ActionEnv env);

}  // namespace tarvelin
