/*
 * Stores a task's next run time, worked out by rescheduled_run from its trigger and run columns;
 * its stored next run is passed as the start run.
 */
#include "trigger/reschedule.hpp"

#include "clock/local_zone.hpp"

namespace tarvelin {

void reschedule_task(Store& db, const Task& task, bool from_now) {
    reschedule_task(db, task, from_now, db.clock().now(), local_zone());
}

void reschedule_task(Store& db, const Task& task, bool from_now, Instant now, const date::time_zone& zone) {
    const auto next = rescheduled_run(task.trigger, now, from_now, task.lastRunAt, task.nextRunAt, zone);
    static_cast<void>(db_set_next_run(db, task.id, next));  // kept by the store when it fails
}

}  // namespace tarvelin
