#pragma once
// Storing a task's next run time after a run or a skip.
#include "model/task.hpp"
#include "store/store.hpp"
#include "trigger/next_run.hpp"

namespace tarvelin {

// Stores the next run time that follows the run (base: now when from_now, else the task's
// lastRunAt as handed in), or the first run from now when that is none or not after now; now is
// the store's clock; none for a start or logon task. A store error is dropped: next_run_at keeps
// what it had.
void reschedule_task(Store& db, const Task& task, bool from_now);
void reschedule_task(Store& db, const Task& task, bool from_now, Instant now, const date::time_zone& zone);

}  // namespace tarvelin
