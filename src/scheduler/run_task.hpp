#pragma once
// One run of one scheduled task: status columns, prerequisites, the action under the task's
// time-out, a run record per attempt, retries, the failure alert, the dependent tasks, the next
// run time and the "tasks-changed" event.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "actions/execute_action.hpp"
#include "state/app_state.hpp"
#include "model/task.hpp"

namespace tarvelin {

// Runs `task` as its caller read it (the task is never read again; a retry gets the same value)
// with `attempt` 0 for a run and n for the n-th retry. `env` carries the application handle, the
// blocking pool and what the executors need. Completes when the attempt and all that follows
// from it (retries, alert, dependent runs, rescheduling, the event) are done; never fails: store
// errors are dropped and a failing action is a "fail" record. Store work runs on the blocking
// pool; times, the retry delay and the time-out come from the store's clock.
//
// An attempt that its time-out abandons tells the action's work to stop (a program or script is
// ended, a backup stops and removes its staging); what follows (the record aside) waits until
// that work has really ended, so a retry or the next run never runs beside it.
//
// A dependent task that is already running further up the same chain of runs is passed over,
// so prerequisites that form a cycle end after one round instead of nesting without end.
asio::awaitable<void> run_task(AppState state, ActionEnv env, Task task, std::uint32_t attempt);

}  // namespace tarvelin
