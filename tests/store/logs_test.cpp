/*
 * Tests the log store against the StoreTest database. db_insert_log writes a record, and when the
 * write fails it keeps the record in memory; a later insert or db_save_unsaved_records writes the
 * kept records first, in the order they were made. query_logs reads pages newest first,
 * db_clear_logs deletes stored and kept records and counts both, and log_rows_json writes rows as
 * JSON text. A BEFORE INSERT trigger that raises "database or disk is full" makes inserts fail on
 * demand. The last test covers the per-task cond_state read and upsert.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "store_fixture.hpp"

namespace tarvelin {
namespace {

using Logs = StoreTest;

// Reduces a page to its ids, so order and filtering are compared without the other fields.
std::vector<std::int64_t> ids_of(const std::vector<LogRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

TEST_F(Logs, InsertStoresWholeSecondDurationsAndReadsBackEveryField) {
    // durationMs is derived as (finished - started) × 1000: 1003 - 1000 = 3 s, which gives 3000;
    // the second record gives 0.
    ASSERT_TRUE(db_insert_log(*db, "a", "任务 A", 1000, "fail", "退出码 1", 2, 1003));
    ASSERT_TRUE(db_insert_log(*db, "w", "看门狗", 2000, "success", "", 0, 2000));

    auto rows = query_logs(*db, std::nullopt, 10, 0);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    // The record started at 2000 comes first, because pages run newest start time first.
    EXPECT_EQ((*rows)[0], (LogRow{2, "w", "看门狗", 2000, 2000, 0, "success", "", 0}));
    EXPECT_EQ((*rows)[1], (LogRow{1, "a", "任务 A", 1000, 1003, 3000, "fail", "退出码 1", 2}));
}

TEST_F(Logs, QueryPagesNewestFirstAndFiltersByTask) {
    // Started out of insertion order: the page is ordered by started_at.
    ASSERT_TRUE(db_insert_log(*db, "a", "A", 30, "success", "", 0, 31));  // id 1
    ASSERT_TRUE(db_insert_log(*db, "b", "B", 10, "success", "", 0, 11));  // id 2
    ASSERT_TRUE(db_insert_log(*db, "a", "A", 20, "fail", "", 0, 21));     // id 3
    ASSERT_TRUE(db_insert_log(*db, "", "empty", 40, "skipped", "", 0, 40));  // id 4

    struct Case {
        std::optional<std::string> task;
        std::uint32_t limit, offset;
        std::vector<std::int64_t> ids;
    };
    // Start times 40, 30, 20, 10 give id order 4, 1, 3, 2. Limit 2 with offset 1 skips id 4,
    // giving {1, 3}; limit 0 gives nothing. The filter "" matches only the empty task id, not all
    // tasks. A limit of UINT32_MAX still returns every row.
    const Case cases[] = {
        {std::nullopt, 10, 0, {4, 1, 3, 2}},
        {std::nullopt, 2, 1, {1, 3}},
        {std::nullopt, 0, 0, {}},
        {std::nullopt, 10, 99, {}},
        {"a", 10, 0, {1, 3}},
        {"a", 1, 1, {3}},
        {"", 10, 0, {4}},
        {"zzz", 10, 0, {}},
        {std::nullopt, 4294967295u, 0, {4, 1, 3, 2}},
    };
    for (const auto& c : cases) {
        auto rows = query_logs(*db, c.task, c.limit, c.offset);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(ids_of(*rows), c.ids) << c.task.value_or("(all)") << " " << c.limit << " " << c.offset;
    }
}

// Deleting a task removes its task and cond_state rows but leaves its log records. Deleting an id
// that never existed still succeeds.
TEST_F(Logs, RecordsOutliveTheirTask) {
    ASSERT_TRUE(save_task(*db, sample_task("gone", 1), "task"));
    ASSERT_TRUE(db_upsert_cond_state(*db, "gone", 1, 2, std::nullopt));
    ASSERT_TRUE(db_insert_log(*db, "gone", "old name", 5, "success", "", 0, 6));
    ASSERT_TRUE(db_delete_task(*db, "gone"));
    ASSERT_TRUE(db_delete_task(*db, "never there"));
    EXPECT_EQ(column_texts("SELECT count(*) FROM tasks"), std::vector<std::string>{"0"});
    EXPECT_EQ(column_texts("SELECT count(*) FROM cond_state"), std::vector<std::string>{"0"});
    auto rows = query_logs(*db, std::string("gone"), 10, 0);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // The record keeps the task name it was written with.
    EXPECT_EQ((*rows)[0].taskName, "old name");
}

TEST_F(Logs, ClearingDeletesOneTasksRecordsOrAllAndCountsThem) {
    for (const char* id : {"a", "a", "b", ""}) ASSERT_TRUE(db_insert_log(*db, id, "n", 1, "success", "", 0, 1));
    struct Case {
        std::optional<std::string> task;
        std::int64_t deleted;
    };
    // The cases run in order on one table. "a" removes two, "" removes only the empty-id record,
    // nullopt removes the remaining "b", and a second nullopt finds nothing.
    const Case cases[] = {{"zzz", 0}, {"a", 2}, {"", 1}, {std::nullopt, 1}, {std::nullopt, 0}};
    for (const auto& c : cases) {
        auto deleted = db_clear_logs(*db, c.task);
        ASSERT_TRUE(deleted) << deleted.error();
        EXPECT_EQ(*deleted, c.deleted) << c.task.value_or("(all)");
    }
}

// A trigger that refuses new records as a full disk would, all of them or those `when` names.
std::string refuse_records(const std::string& when = "1") {
    // RAISE(ABORT) fails the insert with this text; the default condition "1" refuses every
    // record.
    return "CREATE TRIGGER full BEFORE INSERT ON logs WHEN " + when +
           " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
}

// A record that cannot be written is kept and written later, before the next record or when the
// kept ones are saved, all in one go or none, so the table gets every record once, in the order
// they were made.
TEST_F(Logs, RecordsThatCannotBeWrittenAreKeptAndWrittenInOrderLater) {
    exec_sql(refuse_records());
    const auto refused = db_insert_log(*db, "a", "任务 A", 10, "fail", "退出码 1", 1, 13);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "database or disk is full");
    // The fields read as written, dropped, kept and the last error text: nothing written yet, one
    // kept.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{0, 0, 1, "database or disk is full"}));

    exec_sql("DROP TRIGGER full");
    exec_sql(refuse_records("NEW.task_id = 'b'"));
    // This insert first writes the kept "a"; "b" is then refused and kept.
    EXPECT_FALSE(db_insert_log(*db, "b", "B", 20, "success", "", 0, 20)) << "the kept one went in first";
    // "c" passes the trigger but is kept rather than written ahead of the kept "b".
    EXPECT_FALSE(db_insert_log(*db, "c", "C", 15, "success", "", 0, 16)) << "kept behind b, not written past it";
    EXPECT_EQ(column_texts("SELECT task_id FROM logs ORDER BY id"), std::vector<std::string>{"a"});
    // "a" counts as written; the failure on "b" also leaves "c" unwritten, so two stay kept.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{1, 0, 2, "database or disk is full"}));
    EXPECT_EQ(column_texts("SELECT task_id FROM logs ORDER BY id"), std::vector<std::string>{"a"}) << "none of the two";

    exec_sql("DROP TRIGGER full");
    // Both kept records go in, and the last error text is still reported.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{2, 0, 0, "database or disk is full"}));
    ASSERT_TRUE(db_insert_log(*db, "d", "D", 30, "success", "", 0, 30));
    EXPECT_EQ(db_save_unsaved_records(*db).written, 0u);
    auto rows = query_logs(*db, std::nullopt, 10, 0);
    ASSERT_TRUE(rows) << rows.error();
    // Sorted by id because query_logs orders by start time, and "c" (15) started before "b" (20).
    // Ids 2 and 3 show that "b" and "c" were written in the order they were made.
    std::sort(rows->begin(), rows->end(), [](const LogRow& x, const LogRow& y) { return x.id < y.id; });
    EXPECT_EQ(*rows, (std::vector<LogRow>{{1, "a", "任务 A", 10, 13, 3000, "fail", "退出码 1", 1},
                                          {2, "b", "B", 20, 20, 0, "success", "", 0},
                                          {3, "c", "C", 15, 16, 1000, "success", "", 0},
                                          {4, "d", "D", 30, 30, 0, "success", "", 0}}));
}

// A disk with room for some of the kept records takes those, oldest first, and the rest stay kept
// behind them, new ones after; each record reaches the table once, those written before the
// failure midway too.
TEST_F(Logs, KeptRecordsAreWrittenAsFarAsThereIsRoomEachOnce) {
    exec_sql(refuse_records());
    for (std::int64_t at = 1; at <= 5; ++at) ASSERT_FALSE(db_insert_log(*db, "a", "A", at, "success", "", 0, at));
    exec_sql("DROP TRIGGER full");
    exec_sql(refuse_records("(SELECT count(*) FROM logs) >= 2"));
    // The trigger allows two rows, so the oldest two (start times 1 and 2) go in and stay written;
    // three stay kept.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{2, 0, 3, "database or disk is full"}));
    // Record 6 is kept behind the three older ones.
    EXPECT_FALSE(db_insert_log(*db, "a", "A", 6, "success", "", 0, 6)) << "no room left";
    EXPECT_EQ(column_texts("SELECT started_at FROM logs ORDER BY id"), (std::vector<std::string>{"1", "2"}));

    exec_sql("DROP TRIGGER full");
    // Four are written: the three kept ones and 6, in order.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{4, 0, 0, "database or disk is full"}));
    EXPECT_EQ(column_texts("SELECT started_at FROM logs ORDER BY id"),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// Clearing the records clears those kept to be written later too, so none comes back after it.
TEST_F(Logs, ClearingTakesTheKeptRecordsOfItsTasksToo) {
    ASSERT_TRUE(db_insert_log(*db, "a", "A", 1, "success", "", 0, 1));
    exec_sql(refuse_records());
    for (const char* id : {"a", "b", "a", "c"}) ASSERT_FALSE(db_insert_log(*db, id, id, 2, "success", "", 0, 2));
    exec_sql("DROP TRIGGER full");
    auto deleted = db_clear_logs(*db, std::string("a"));
    ASSERT_TRUE(deleted) << deleted.error();
    // Three records: the stored "a" and two kept ones; the two others are written afterwards.
    EXPECT_EQ(*deleted, 3);
    EXPECT_EQ(db_save_unsaved_records(*db).written, 2u);
    EXPECT_EQ(column_texts("SELECT task_id FROM logs ORDER BY id"), (std::vector<std::string>{"b", "c"}));

    exec_sql(refuse_records());
    ASSERT_FALSE(db_insert_log(*db, "d", "D", 3, "success", "", 0, 3));
    exec_sql("DROP TRIGGER full");
    deleted = db_clear_logs(*db, std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error();
    // Two stored records plus the kept "d"; nothing stays kept to come back later.
    EXPECT_EQ(*deleted, 3);
    EXPECT_EQ(db_save_unsaved_records(*db).kept, 0u);
    EXPECT_EQ(column_texts("SELECT count(*) FROM logs"), std::vector<std::string>{"0"});
}

// The disk may stay full: the newest 1,000 records are kept, and the ones dropped are counted,
// told again until the call that finds the others all written.
TEST_F(Logs, AtMostTheNewestThousandRecordsAreKept) {
    exec_sql(refuse_records());
    for (std::int64_t at = 0; at < 1003; ++at) ASSERT_FALSE(db_insert_log(*db, "a", "A", at, "success", "", 0, at));
    // 1003 refusals keep the newest 1000 and drop the three oldest, start times 0 to 2.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{0, 3, 1000, "database or disk is full"}));
    ASSERT_FALSE(db_insert_log(*db, "a", "A", 1003, "success", "", 0, 1003));
    // One more refusal drops one more record, and the count grows to 4.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{0, 4, 1000, "database or disk is full"}));
    exec_sql("DROP TRIGGER full");
    // The call that writes all 1000 still reports the 4 dropped; the next call reports 0.
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{1000, 4, 0, "database or disk is full"}));
    EXPECT_EQ(db_save_unsaved_records(*db), (UnsavedRecords{0, 0, 0, "database or disk is full"}));
    // Start times 4 to 1003 remain: the four oldest were dropped.
    EXPECT_EQ(column_texts("SELECT count(*) || ' ' || min(started_at) || ' ' || max(started_at) FROM logs"),
              std::vector<std::string>{"1000 4 1003"});
}

TEST_F(Logs, ThePageOfAllTasksIsReadThroughTheStartTimeIndex) {
    // Column 3 of SQLite's EXPLAIN QUERY PLAN output is the plan detail; the page must scan
    // idx_logs_started instead of sorting.
    EXPECT_EQ(raw->texts("EXPLAIN QUERY PLAN SELECT id, task_id, task_name, started_at, finished_at, duration_ms, "
                         "result, detail, retry_count FROM logs ORDER BY started_at DESC LIMIT 300 OFFSET 0",
                         3),
              std::vector<std::string>{"SCAN logs USING INDEX idx_logs_started"});
}

TEST_F(Logs, NullTimesReadAsNoneAndUnreadableColumnsFailTheWholeQuery) {
    exec_sql("INSERT INTO logs (task_id, task_name, started_at, result) VALUES ('a', 'A', 1, 'success')");
    auto rows = query_logs(*db, std::nullopt, 10, 0);
    ASSERT_TRUE(rows) << rows.error();
    // NULL finished_at and duration_ms read as nullopt, not 0.
    EXPECT_EQ((*rows)[0].finishedAt, std::nullopt);
    EXPECT_EQ((*rows)[0].durationMs, std::nullopt);

    struct Case {
        const char* insert;
        const char* error;
    };
    // Each bad row fails the whole page. The error names the column's index in the SELECT list: 3
    // is started_at, 8 is retry_count (-1 is out of range), and 2 is task_name (invalid UTF-8).
    const Case cases[] = {
        {"INSERT INTO logs (task_id, task_name, started_at, result) VALUES ('a', 'A', 'soon', 'success')",
         "Invalid column type Text at index: 3, name: started_at"},
        {"INSERT INTO logs (task_id, task_name, started_at, result, retry_count) VALUES ('a', 'A', 2, 'fail', -1)",
         "Integer -1 out of range at index 8"},
        {"INSERT INTO logs (task_id, task_name, started_at, result) VALUES ('a', CAST(x'ff41' AS TEXT), 3, 'fail')",
         "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        // Clears the table so only the case's bad row is read.
        exec_sql("DELETE FROM logs");
        exec_sql(c.insert);
        auto failed = query_logs(*db, std::nullopt, 10, 0);
        ASSERT_FALSE(failed) << c.insert;
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST(LogRowJson, KeysInTableOrderWithNulls) {
    // Keys follow the table's column order in camelCase; absent times are written as null, and a
    // retry count of 4294967295 is written as a plain number.
    EXPECT_EQ(log_rows_json({LogRow{7, "a", "任务", 10, std::nullopt, std::nullopt, "fail", "d\"x", 4294967295u}}, false),
              R"([{"id":7,"taskId":"a","taskName":"任务","startedAt":10,"finishedAt":null,"durationMs":null,)"
              R"("result":"fail","detail":"d\"x","retryCount":4294967295}])");
}

// The written text is what a dump of the same values gives, compact and indented two blanks a
// level, for none, one and several records with every kind of character a string may hold.
TEST(LogRowJson, WritesWhatADumpOfTheValuesGives) {
    const std::vector<LogRow> rows = {
        {-1, "", "", -5, 0, 3000, "success", "", 0},
        {INT64_MIN, "t\\1", "名\u3000字", INT64_MAX, -1, std::nullopt, "fail", "q\"\b\f\n\r\t\x01\x1f\x7f/é😀", 1},
        {3, "t", "n", 1, std::nullopt, 2, "running", "line 1\nline 2", 4294967295u},
    };
    // n from 0 to 3 covers an empty array, one record and several. The extreme integers and the
    // control, slash and non-ASCII characters must match nlohmann's escaping exactly, both compact
    // and at indent 2.
    for (std::size_t n = 0; n <= rows.size(); ++n) {
        const std::vector<LogRow> some(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
        auto tree = nlohmann::ordered_json::array();
        for (const auto& r : some) {
            const auto opt = [](const std::optional<std::int64_t>& v) {
                return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
            };
            tree.push_back({{"id", r.id}, {"taskId", r.taskId}, {"taskName", r.taskName}, {"startedAt", r.startedAt},
                            {"finishedAt", opt(r.finishedAt)}, {"durationMs", opt(r.durationMs)},
                            {"result", r.result}, {"detail", r.detail}, {"retryCount", r.retryCount}});
        }
        EXPECT_EQ(log_rows_json(some, false), tree.dump()) << n;
        EXPECT_EQ(log_rows_json(some, true), tree.dump(2)) << n;
    }
}

using CondStates = StoreTest;

TEST_F(CondStates, MissingRowReadsAsAllNoneAndUpsertReplacesAllThree) {
    auto none = db_get_cond_state(*db, "c");
    ASSERT_TRUE(none) << none.error();
    // A task with no row reads as a CondState with every value unset, not as an error.
    EXPECT_EQ(*none, CondState{});

    ASSERT_TRUE(db_upsert_cond_state(*db, "c", 100, 200, std::string("1700000000-42")));
    auto stored = db_get_cond_state(*db, "c");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, (CondState{100, 200, "1700000000-42"}));

    ASSERT_TRUE(db_upsert_cond_state(*db, "c", std::nullopt, 300, std::nullopt));
    stored = db_get_cond_state(*db, "c");
    ASSERT_TRUE(stored) << stored.error();
    // An upsert replaces all three values, setting absent ones back to null; the count shows it
    // still updates the one row for the id.
    EXPECT_EQ(*stored, (CondState{std::nullopt, 300, std::nullopt}));
    EXPECT_EQ(column_texts("SELECT count(*) FROM cond_state"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tarvelin
