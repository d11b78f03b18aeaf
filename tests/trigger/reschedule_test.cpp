/*
 * Checks that reschedule_task stores the right next run time. The fixture opens a real store in a
 * temporary folder. Each case saves a task with the given trigger and last run, reschedules it at
 * one fixed instant in the Asia/Shanghai zone and reads back nextRunAt.
 */
#include "trigger/reschedule.hpp"

#include <gtest/gtest.h>

#include "clock/local_zone.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using std::chrono::seconds;

class Reschedule : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_store(dir_.path());
        ASSERT_TRUE(opened) << opened.error();
        db_ = std::move(*opened);
    }

    // Saves the task, reschedules it at `now` and reads back the stored next run time.
    std::optional<std::int64_t> reschedule(Task task, bool from_now, std::int64_t now) {
        task.id = "t1";
        task.name = "job";
        task.enabled = true;
        task.action = Action{Action::Notify{"t", "b"}};
        EXPECT_TRUE(save_task(*db_, task, "task"));
        // Seeding 12345 first means that a nullopt read back shows rescheduling cleared the stored
        // time rather than leaving it.
        EXPECT_TRUE(db_set_next_run(*db_, task.id, 12345));
        reschedule_task(*db_, task, from_now, Instant{seconds{now}}, *find_zone("Asia/Shanghai"));
        auto loaded = load_task(*db_, task.id);
        EXPECT_TRUE(loaded && *loaded);
        return (*loaded)->nextRunAt;
    }

    testing::TempDir dir_;
    StoreHandle db_;
};

Task with(Trigger trigger, std::optional<std::int64_t> last_run = std::nullopt) {
    Task task;
    task.trigger = std::move(trigger);
    task.lastRunAt = last_run;
    return task;
}

TEST_F(Reschedule, StoresTheFollowingRunOrOneFromNow) {
    const std::int64_t now = 1'736'899'200;  // 2025-01-15 08:00:00 in Shanghai
    const Trigger minute{Trigger::Interval{60}};
    // For Interval 60, a last run two hours ago gives now + 60. A last run at now - 10 gives 60
    // seconds after it, now + 50, unless from_now counts from now.
    EXPECT_EQ(reschedule(with(minute, now - 7200), false, now), now + 60);
    EXPECT_EQ(reschedule(with(minute, now - 10), false, now), now + 50);
    EXPECT_EQ(reschedule(with(minute, now - 10), true, now), now + 60);
    EXPECT_EQ(reschedule(with(Trigger{Trigger::Boot{0}}), false, now), std::nullopt);
    // Daily 08:00 rescheduled exactly at 08:00 lands on the next day, now + 86400. A Once time
    // already past and the unreadable time "8" store nothing.
    EXPECT_EQ(reschedule(with(Trigger{Trigger::Daily{"08:00"}}), true, now), now + 86400);
    EXPECT_EQ(reschedule(with(Trigger{Trigger::Once{"2025-01-15 07:00"}}), false, now), std::nullopt);
    EXPECT_EQ(reschedule(with(Trigger{Trigger::Daily{"8"}}), false, now), std::nullopt);
}

}  // namespace
}  // namespace tarvelin
