/*
 * Tests how the store keeps task rows: round trips through save and load, columns taking
 * precedence over the copies inside task_json, next run times written in batches or kept and
 * retried after a failed write, list order, corrupt rows, the status check, in-place watchdog
 * changes, updates of unknown ids, clock stamping and concurrent use of the one connection. The
 * fixture's raw connection reads columns directly and installs triggers that make chosen updates
 * fail. Each check reads back through the store as well as through plain SQL, so both views must
 * agree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store_fixture.hpp"

namespace tarvelin {
namespace {

using Tasks = StoreTest;

// Every field, including the watchdog part and the run fields, must come back equal. An unknown id
// gives success holding an empty optional, not an error.
TEST_F(Tasks, SaveThenLoadGivesTheTaskBackAndUnknownIdGivesNone) {
    Task t = sample_task("a", 100);
    t.dependsOn = {"x", "y"};
    t.watchdog = sample_watchdog();
    t.watchdog->lastPid = 42;
    t.nextRunAt = 160;
    t.lastRunAt = 90;
    t.lastStatus = "fail";
    ASSERT_TRUE(save_task(*db, t, "watchdog"));

    auto loaded = load_task(*db, "a");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, t);

    auto missing = load_task(*db, "nope");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);
}

TEST_F(Tasks, ColumnsOverrideTheCopiesInsideTaskJson) {
    Task t = sample_task("a", 100);
    t.nextRunAt = 500;
    ASSERT_TRUE(save_task(*db, t, "task"));

    // Both calls write columns only. The loaded task takes its enabled state, last run and status
    // from them.
    ASSERT_TRUE(db_set_enabled(*db, "a", false));
    ASSERT_TRUE(db_set_last_run(*db, "a", 777, "success"));
    auto loaded = load_task(*db, "a");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_FALSE((*loaded)->enabled);
    EXPECT_EQ((*loaded)->lastRunAt, 777);
    EXPECT_EQ((*loaded)->lastStatus, "success");
    EXPECT_EQ((*loaded)->nextRunAt, std::nullopt);  // cleared with the run

    // The list read also takes the next run time and status from the columns.
    ASSERT_TRUE(db_set_next_run(*db, "a", 900));
    auto listed = db_list_tasks(*db);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE((*listed)[0].task.enabled);
    EXPECT_EQ((*listed)[0].task.nextRunAt, 900);
    EXPECT_EQ((*listed)[0].task.lastStatus, "success");

    // task_json still holds what was saved.
    const auto json = column_texts("SELECT task_json FROM tasks");
    // The saved text is left alone: its copies still read enabled true, nextRunAt 500 and
    // lastStatus null.
    EXPECT_NE(json[0].find("\"enabled\":true"), std::string::npos) << json[0];
    EXPECT_NE(json[0].find("\"nextRunAt\":500"), std::string::npos) << json[0];
    EXPECT_NE(json[0].find("\"lastStatus\":null"), std::string::npos) << json[0];
}

// Many next run times in one go store what one update per task in turn would: the column alone,
// none as NULL, an unknown id skipped; a failing update ends the rest and keeps those before it.
TEST_F(Tasks, NextRunsInOneGoStoreWhatOneUpdateEachWould) {
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(save_task(*db, sample_task(id, 1), "task"));
    ASSERT_TRUE(db_set_next_run(*db, "b", 5));
    const auto next_runs = [&] { return column_texts("SELECT ifnull(next_run_at, 'none') FROM tasks ORDER BY id"); };

    // Traced, in order: a goes to 100 and then 101 (the later entry wins), b's 5 becomes NULL,
    // "nope" is skipped, c gets 300 and d is never named, so d stays NULL.
    ASSERT_TRUE(db_set_next_runs(*db, {{"a", 100}, {"b", std::nullopt}, {"nope", 7}, {"c", 300}, {"a", 101}}));
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"101", "none", "300", "none"}));
    // An empty batch succeeds and writes nothing.
    ASSERT_TRUE(db_set_next_runs(*db, {}));

    // The trigger aborts only the update of c, so the batch stops partway through.
    exec_sql("CREATE TRIGGER refuse_c BEFORE UPDATE OF next_run_at ON tasks WHEN NEW.id = 'c' "
             "BEGIN SELECT RAISE(ABORT, 'c refused'); END");
    const auto stored = db_set_next_runs(*db, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "c refused");
    // a and b, which come before c in the batch, keep their new values. c keeps 300 and d is never
    // reached.
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"1", "2", "300", "none"}));
    EXPECT_TRUE(db_set_next_run(*db, "d", 9)) << "the store is usable afterwards";
}

// A next run time that cannot be written (refused here as a full disk refuses it) is kept, the
// newest for each task, and written once the store takes writes again; a later write of the
// task's next run time, its run status or the whole task, or its deletion, stands instead.
TEST_F(Tasks, NextRunsThatCannotBeWrittenAreKeptUntilTheyAre) {
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) ASSERT_TRUE(save_task(*db, sample_task(id, 1), "task"));
    const auto next_runs = [&] { return column_texts("SELECT ifnull(next_run_at, 'none') FROM tasks ORDER BY id"); };
    // The trigger refuses only non-NULL values, so clearing a next run time still goes through
    // while the "disk" is full.
    const std::string full = "CREATE TRIGGER full BEFORE UPDATE OF next_run_at ON tasks WHEN NEW.next_run_at NOT NULL "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
    exec_sql(full);
    EXPECT_FALSE(db_set_next_run(*db, "a", 1));
    EXPECT_FALSE(db_set_next_run(*db, "a", 10));
    // After this, a's newest kept value is 10, and b to f keep 20 to 60.
    EXPECT_FALSE(db_set_next_runs(*db, {{"b", 20}, {"c", 30}, {"d", 40}, {"e", 50}, {"f", 60}}));
    // Retrying while writes are still refused fails with the same message and writes nothing.
    const auto retried = db_save_unsaved_next_runs(*db);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error(), "database or disk is full");
    EXPECT_EQ(next_runs(), std::vector<std::string>(6, "none"));

    // Each of these later writes stands instead of the kept value: b is cleared, c's run status
    // write clears its next run, d is deleted and e is saved whole.
    ASSERT_TRUE(db_set_next_run(*db, "b", std::nullopt));
    ASSERT_TRUE(db_set_last_run(*db, "c", 5, "running"));
    ASSERT_TRUE(db_delete_task(*db, "d"));
    ASSERT_TRUE(save_task(*db, sample_task("e", 1), "task"));
    exec_sql("DROP TRIGGER full");
    ASSERT_TRUE(db_save_unsaved_next_runs(*db));
    // Only a (10) and f (60) are still kept and written. d's row is gone, so five rows remain.
    EXPECT_EQ(next_runs(), (std::vector<std::string>{"10", "none", "none", "none", "60"}));

    exec_sql(full);
    // The retry succeeds even with the trigger back, because nothing is left to write.
    EXPECT_TRUE(db_save_unsaved_next_runs(*db)) << "nothing is left to write";
}

TEST_F(Tasks, SecondSaveKeepsCreatedAtAndReplacesEverythingElse) {
    ASSERT_TRUE(save_task(*db, sample_task("a", 100), "task"));
    Task changed = sample_task("a", 999);
    changed.name = "renamed";
    changed.enabled = false;
    changed.updatedAt = 1234;
    changed.lastStatus = "skipped";
    // created_at stays 100 even though this task says 999. Every other column, including type,
    // enabled and last_status, takes the new values.
    ASSERT_TRUE(save_task(*db, changed, "watchdog"));

    EXPECT_EQ(column_texts("SELECT created_at || '|' || updated_at || '|' || name || '|' || enabled || '|' || "
                                "type || '|' || last_status FROM tasks"),
              std::vector<std::string>{"100|1234|renamed|0|watchdog|skipped"});
}

TEST_F(Tasks, ListIsOrderedByCreationThenIdWithRowTypes) {
    ASSERT_TRUE(save_task(*db, sample_task("c", 200), "task"));
    ASSERT_TRUE(save_task(*db, sample_task("b", 100), "watchdog"));
    ASSERT_TRUE(save_task(*db, sample_task("a", 200), "task"));

    auto listed = db_list_tasks(*db);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> order;
    for (const auto& row : *listed) order.push_back(row.task.id + ":" + row.type);
    // Ordered by created_at, then by id for ties: b (100), then a and c (both 200).
    EXPECT_EQ(order, (std::vector<std::string>{"b:watchdog", "a:task", "c:task"}));
}

TEST_F(Tasks, ListFollowsEveryChangeMadeAfterAnEarlierList) {
    ASSERT_TRUE(save_task(*db, sample_task("a", 1), "task"));
    ASSERT_TRUE(save_task(*db, sample_task("b", 2), "task"));
    // Reads the list fresh on each call, so every line checks that no earlier list is served
    // stale.
    auto summary = [&] {
        std::vector<std::string> out;
        const auto listed = db_list_tasks(*db);
        EXPECT_TRUE(listed) << listed.error();
        if (!listed) return out;
        for (const auto& [task, type] : *listed) {
            out.push_back(task.id + ":" + task.name + ":" + (task.enabled ? "on" : "off") + ":" +
                          task.lastStatus.value_or("-") + ":" + std::to_string(task.nextRunAt.value_or(0)));
        }
        return out;
    };
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:任务 a:on:-:0", "b:任务 b:on:-:0"}));

    ASSERT_TRUE(db_set_next_run(*db, "b", 9));
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:任务 a:on:-:0", "b:任务 b:on:-:9"})) << "a next run";
    ASSERT_TRUE(db_set_last_run(*db, "a", 5, "success"));
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:任务 a:on:success:0", "b:任务 b:on:-:9"})) << "a run's columns";
    ASSERT_TRUE(db_set_last_run(*db, "a", 6, "fail"));
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:任务 a:on:fail:0", "b:任务 b:on:-:9"})) << "the next run's";
    ASSERT_TRUE(db_set_next_runs(*db, {{"a", 3}, {"b", 9}}));
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:任务 a:on:fail:3", "b:任务 b:on:-:9"})) << "next runs in one go";
    ASSERT_TRUE(db_set_enabled(*db, "b", false));
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:任务 a:on:fail:3", "b:任务 b:off:-:9"})) << "a switch";
    // A raw write to the text and the columns on another connection shows up in the next list.
    exec_sql("UPDATE tasks SET task_json = replace(task_json, '任务 a', 'A'), last_status = 'fail' WHERE id = 'a'");
    EXPECT_EQ(summary(), (std::vector<std::string>{"a:A:on:fail:3", "b:任务 b:off:-:9"})) << "another connection";
    // Changing created_at alone moves b ahead of a.
    exec_sql("UPDATE tasks SET created_at = 0 WHERE id = 'b'");
    EXPECT_EQ(summary(), (std::vector<std::string>{"b:任务 b:off:-:9", "a:A:on:fail:3"})) << "a new order";
}

TEST_F(Tasks, CorruptTaskJsonFailsLoadAndTheWholeList) {
    ASSERT_TRUE(save_task(*db, sample_task("good", 1), "task"));
    // A raw row with unparseable JSON makes the whole list fail, not just that row.
    exec_sql("INSERT INTO tasks (id, name, task_json, created_at, updated_at) VALUES ('bad', 'n', '{not json', 2, 2)");

    auto listed = db_list_tasks(*db);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "key must be a string at line 1 column 2");
    auto loaded = load_task(*db, "bad");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "key must be a string at line 1 column 2");
    // The failure leaves the connection usable.
    EXPECT_TRUE(load_task(*db, "good"));
}

TEST_F(Tasks, StatusCountsOnlyEnabledSuccess) {
    struct Case {
        const char* id;
        bool enabled;
        const char* last_status;  // nullptr: never run
        bool met;
    };
    // Only an enabled task whose last status is exactly "success" counts as met. Disabled, never
    // run, failed and running tasks do not.
    const Case cases[] = {
        {"ok", true, "success", true},
        {"off", false, "success", false},
        {"never", true, nullptr, false},
        {"failed", true, "fail", false},
        {"running", true, "running", false},
    };
    for (const auto& c : cases) {
        Task t = sample_task(c.id, 1);
        t.enabled = c.enabled;
        if (c.last_status) t.lastStatus = c.last_status;
        ASSERT_TRUE(save_task(*db, t, "task"));
        auto met = db_get_status(*db, c.id);
        ASSERT_TRUE(met) << met.error();
        EXPECT_EQ(*met, c.met) << c.id;
    }
    // Unlike load_task, an unknown id here is an error.
    auto missing = db_get_status(*db, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(Tasks, ChangingTheWatchdogRewritesOnlyItsPartOfTheText) {
    Task t = sample_task("w", 1);
    t.watchdog = sample_watchdog();
    ASSERT_TRUE(save_task(*db, t, "watchdog"));
    ASSERT_TRUE(db_set_enabled(*db, "w", false));
    // Taken after the switch, so the enabled column is 0 here and must stay 0 after the watchdog
    // change.
    const auto columns_before = column_texts("SELECT name || enabled || type || updated_at FROM tasks");

    WatchdogSpec spec = *t.watchdog;
    spec.restartCount = 3;
    spec.lastPid = 4242;
    // The callback replaces the whole stored spec. The other columns, updated_at included, must
    // come out unchanged.
    ASSERT_TRUE(db_change_watchdog(*db, "w", [&](WatchdogSpec& stored) { stored = spec; }));

    auto loaded = load_task(*db, "w");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->watchdog, spec);
    EXPECT_FALSE((*loaded)->enabled);
    EXPECT_EQ(column_texts("SELECT name || enabled || type || updated_at FROM tasks"), columns_before);
}

// Each update matches no row and still succeeds. No row is created.
TEST_F(Tasks, UpdatesOfAnUnknownIdSucceedAndChangeNothing) {
    EXPECT_TRUE(db_set_enabled(*db, "nope", true));
    EXPECT_TRUE(db_set_next_run(*db, "nope", 5));
    EXPECT_TRUE(db_set_last_run(*db, "nope", 5, "fail"));
    EXPECT_EQ(column_texts("SELECT count(*) FROM tasks"), std::vector<std::string>{"0"});
}

TEST_F(Tasks, SetEnabledStampsTheStoresClock) {
    ASSERT_TRUE(save_task(*db, sample_task("a", 1), "task"));
    clock->advance(std::chrono::milliseconds(2500));
    ASSERT_TRUE(db_set_enabled(*db, "a", false));
    // The stamp is in whole seconds of the store's clock: 2.5 s past the start reads as kStart +
    // 2.
    EXPECT_EQ(column_texts("SELECT updated_at FROM tasks"),
              std::vector<std::string>{std::to_string(testing::ManualClock::kStart + 2)});
}

TEST_F(Tasks, ConcurrentCallersShareTheOneConnection) {
    std::vector<std::thread> threads;
    // Four threads each write 50 ids of the form "thread-index", all distinct, so the list must
    // show exactly 200 tasks and the logs table 200 rows.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(save_task(*db, sample_task(id, i), "task"));
                EXPECT_TRUE(db_insert_log(*db, id, "n", i, "success", "", 0, i + 1));
                EXPECT_TRUE(load_task(*db, id));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto listed = db_list_tasks(*db);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 200u);
    EXPECT_EQ(column_texts("SELECT count(*) FROM logs"), std::vector<std::string>{"200"});
}

}  // namespace
}  // namespace tarvelin
