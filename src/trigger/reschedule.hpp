#pragma once
// Storing a task's next run time after a run or a skip.
#include "model/task.hpp"
#include "store/store.hpp"
#include "trigger/next_run.hpp"

namespace tarvelin {

// Stores the next run time that follows the run (base: now when from_now, else the task's
// lastRunAt as handed in), or the first run from now when that is none or not after now; now is
// the store's clock. A start or logon task keeps the nextRunAt handed in: a run by hand or for a
// prerequisite before its delay is up leaves its start run in place, and the scheduler hands its
// due tasks over with that time used up. A time the store cannot write is kept by the store and
// written by a later tick of the scheduler.
void reschedule_task(Store& db, const Task& task, bool from_now);
void reschedule_task(Store& db, const Task& task, bool from_now, Instant now, const date::time_zone& zone);

}  // namespace tarvelin
