/*
 * Tests the store's reads that the loop relies on: due task ids, enabled task texts, watchdog
 * entries, in-place watchdog changes, the tasks version and the dependents of a task. Each test
 * saves sample tasks through the fixture's store and sometimes writes behind it through the second
 * raw connection. The checks show that the enabled, next-run and status columns decide what these
 * reads return, not the copies kept inside task_json. Where a row's JSON cannot be parsed, the
 * expected error is whatever task_from_json gives for the same text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "model/task_json.hpp"
#include "store_fixture.hpp"

namespace tarvelin {
namespace {

using Ids = std::vector<std::string>;
using LoopReads = StoreTest;

// Keeps the order the store returned, so comparisons check order as well as membership.
Ids ids_of(const std::vector<Task>& tasks) {
    Ids ids;
    for (const auto& task : tasks) ids.push_back(task.id);
    return ids;
}

TEST_F(LoopReads, DueIdsAreEnabledScheduledTasksUpToNowOldestFirstWithinTheLimit) {
    struct Row {
        const char* id;
        bool enabled;
        const char* type;
        std::optional<std::int64_t> next;
    };
    // At now 100 only "first", "late" and "now" qualify: "later" is past now, "off" is disabled,
    // "guard" has the watchdog type and "none" has no next run time.
    const Row rows[] = {
        {"late", true, "task", 90},   {"now", true, "task", 100},     {"later", true, "task", 101},
        {"off", false, "task", 50},   {"guard", true, "watchdog", 50}, {"none", true, "task", std::nullopt},
        {"first", true, "task", 10},
    };
    for (const auto& r : rows) {
        Task t = sample_task(r.id, 1);
        t.enabled = r.enabled;
        t.nextRunAt = r.next;
        ASSERT_TRUE(save_task(*db, t, r.type));
    }
    struct Case {
        std::int64_t now, limit;
        Ids ids;
    };
    // Traced: now 100 with limit 8 gives next runs 10, 90 and 100, oldest first, and a next run
    // equal to now counts as due. Limit 2 cuts the list after "late". Now 9 is before every next
    // run, so the result is empty.
    const Case cases[] = {{100, 8, {"first", "late", "now"}}, {100, 2, {"first", "late"}}, {9, 8, {}}};
    for (const auto& c : cases) {
        auto due = db_due_task_ids(*db, c.now, c.limit);
        ASSERT_TRUE(due) << due.error();
        EXPECT_EQ(*due, c.ids) << c.now << " " << c.limit;
    }
}

TEST_F(LoopReads, EnabledTextsAndWatchdogEntriesFollowTheColumns) {
    Task task = sample_task("t", 1);
    Task off = sample_task("off", 2);
    off.enabled = false;
    Task guard = sample_task("w", 3);
    guard.watchdog = sample_watchdog();
    for (const auto& [t, type] : {std::pair{task, "task"}, {off, "task"}, {guard, "watchdog"}}) {
        ASSERT_TRUE(save_task(*db, t, type));
    }
    // These switches change only the enabled column. The task_json copies keep their saved values,
    // so "off" is now returned and its text still says enabled false, while "t" is left out.
    ASSERT_TRUE(db_set_enabled(*db, "t", false));
    ASSERT_TRUE(db_set_enabled(*db, "off", true));

    auto texts = db_enabled_task_texts(*db);
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ(*texts, Ids{task_serialize(off)}) << "the column chose the row, not the copy in the text";
    // Only the row typed watchdog comes back, parsed into a whole Task.
    auto entries = db_watchdog_entries(*db);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(*entries, std::vector<Task>{guard});

    // A watchdog row whose JSON cannot be parsed fails the whole read with the parser's message;
    // it is not skipped.
    exec_sql("INSERT INTO tasks (id, name, type, task_json, created_at, updated_at) "
             "VALUES ('bad', 'n', 'watchdog', '{', 4, 4)");
    auto broken = db_watchdog_entries(*db);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), task_from_json("{").error());
}

TEST_F(LoopReads, ChangingTheWatchdogKeepsWhatWasSavedMeanwhile) {
    Task guard = sample_task("w", 1);
    guard.watchdog = sample_watchdog();
    ASSERT_TRUE(save_task(*db, guard, "watchdog"));
    Task edited = guard;
    edited.name = "renamed";
    edited.watchdog->args = "--other";
    // The second save rewrites the row, so the change below must start from this latest text and
    // not from the first save.
    ASSERT_TRUE(save_task(*db, edited, "watchdog"));

    // The callback touches only lastPid, so the name and args from the second save must survive
    // it.
    ASSERT_TRUE(db_change_watchdog(*db, "w", [](WatchdogSpec& spec) { spec.lastPid = 42; }));
    const Task stored = load_task(*db, "w").value().value();
    EXPECT_EQ(stored.name, "renamed");
    EXPECT_EQ(stored.watchdog->args, "--other");
    EXPECT_EQ(stored.watchdog->lastPid, 42u);

    bool called = false;
    Task plain = sample_task("plain", 2);
    // Saved with the watchdog type but with no watchdog part. Together with "gone", which has no
    // row, both calls succeed without running the callback.
    ASSERT_TRUE(save_task(*db, plain, "watchdog"));
    for (const char* id : {"plain", "gone"}) {
        EXPECT_TRUE(db_change_watchdog(*db, id, [&](WatchdogSpec&) { called = true; })) << id;
    }
    EXPECT_FALSE(called) << "no watchdog part, or no row: nothing to change";
}

TEST_F(LoopReads, TheTasksVersionMovesWithEveryChangeOfTextSwitchOrType) {
    Task t = sample_task("t", 1);
    t.watchdog = sample_watchdog();
    // value() throws if the version cannot be read, which fails the current case.
    auto version = [&] { return db_tasks_version(*db).value(); };
    struct Case {
        const char* change;
        std::function<void()> apply;
        bool moves;
    };
    // The cases run in order on the same task "t", and each one compares the version from just
    // before its change with the version just after.
    const std::vector<Case> cases = {
        {"save", [&] { ASSERT_TRUE(save_task(*db, t, "task")); }, true},
        {"switch", [&] { ASSERT_TRUE(db_set_enabled(*db, "t", false)); }, true},
        {"watchdog", [&] { ASSERT_TRUE(save_task(*db, t, "watchdog")); }, true},
        {"watchdog part", [&] { ASSERT_TRUE(db_change_watchdog(*db, "t", [](WatchdogSpec& w) { w.lastPid = 1; })); }, true},
        {"run columns", [&] {
             // The run time and status columns are expected to leave the version as it is, unlike
             // saves, switches and watchdog changes.
             ASSERT_TRUE(db_set_last_run(*db, "t", 5, "running"));
             ASSERT_TRUE(db_set_next_run(*db, "t", 9));
         }, false},
        {"records and condition state", [&] {
             // Run records and condition state live outside the tasks table, so they leave the
             // version unchanged.
             ASSERT_TRUE(db_insert_log(*db, "t", "n", 1, "success", "", 0, 2));
             ASSERT_TRUE(db_upsert_cond_state(*db, "t", 1, 2, std::nullopt));
         }, false},
        {"another connection", [&] { exec_sql("UPDATE tasks SET name = 'x'"); }, true},
        {"delete", [&] { ASSERT_TRUE(db_delete_task(*db, "t")); }, true},
    };
    for (const auto& c : cases) {
        const TasksVersion before = version();
        c.apply();
        // The raw UPDATE case expects a move too, so the version also follows writes made by
        // another connection, not only the store's own.
        EXPECT_EQ(version() != before, c.moves) << c.change;
    }
}

class Dependents : public StoreTest {
protected:
    void save(const std::string& id, std::int64_t created, Ids depends_on, const char* type = "task") {
        Task t = sample_task(id, created);
        t.dependsOn = std::move(depends_on);
        ASSERT_TRUE(save_task(*db, t, type));
    }
    Ids of(const std::string& id) {
        auto found = db_dependents(*db, id);
        EXPECT_TRUE(found) << found.error();
        // On failure this returns a one-id list "error" as well as the failed expectation, so no
        // comparison can pass by accident.
        return found ? ids_of(*found) : Ids{"error"};
    }
};

TEST_F(Dependents, AreTheTasksListingTheIdInListOrderWithTheirColumns) {
    save("c", 20, {"a"});
    save("b", 20, {"a", "x", "a"});
    save("w", 10, {"a"}, "watchdog");
    save("x", 5, {"b"});
    save("a", 1, {});
    ASSERT_TRUE(db_set_enabled(*db, "c", false));
    ASSERT_TRUE(db_set_last_run(*db, "c", 7, "fail"));

    // "a" is listed by w (created 10), then b and c (both created 20, ordered by id). b lists "a"
    // twice but appears only once.
    EXPECT_EQ(of("a"), (Ids{"w", "b", "c"}));
    EXPECT_EQ(of("x"), Ids{"b"});
    // An id that nobody depends on gives an empty list, not an error.
    EXPECT_EQ(of("nobody"), Ids{});
    // The last dependent is "c". Its fields come from its columns: disabled, with last status
    // "fail".
    const auto c = db_dependents(*db, "a").value().back();
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.lastStatus, "fail");
}

TEST_F(Dependents, FollowEveryChangeOfTheTasks) {
    save("a", 1, {});
    save("b", 2, {"a"});
    EXPECT_EQ(of("a"), Ids{"b"});

    save("c", 3, {"a"});
    EXPECT_EQ(of("a"), (Ids{"b", "c"})) << "a save through the store";
    ASSERT_TRUE(db_delete_task(*db, "b"));
    EXPECT_EQ(of("a"), Ids{"c"}) << "a delete through the store";
    Task moved = sample_task("c", 3);
    moved.dependsOn = {"x"};
    ASSERT_TRUE(save_task(*db, moved, "task"));
    // After the rewrite "c" depends on "x" only, so "a" has no dependents left.
    EXPECT_EQ(of("a"), Ids{}) << "a rewritten task";

    // A raw rewrite of the text on another connection is picked up by the next lookup.
    exec_sql("UPDATE tasks SET task_json = replace(task_json, '\"dependsOn\":[\"x\"]', '\"dependsOn\":[\"a\"]')");
    EXPECT_EQ(of("a"), Ids{"c"}) << "a write of another connection";
    // Only a's own row is corrupted. "a" is not one of its own dependents, yet the lookup still
    // fails.
    exec_sql("UPDATE tasks SET task_json = '{' WHERE id = 'a'");
    auto broken = db_dependents(*db, "a");
    ASSERT_FALSE(broken) << "one unreadable task fails the look, as listing all tasks does";
    EXPECT_EQ(broken.error(), task_from_json("{").error());
}

}  // namespace
}  // namespace tarvelin
