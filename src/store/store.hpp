#pragma once
// The SQLite store of tasks, run records and condition state: one connection behind one mutex,
// shared by the setup step, the loops and the page's commands. Every statement the program runs
// is one of the operations below; each holds the mutex only while its statements run, and none
// retries or logs. The connection itself is private to this module.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock/clock.hpp"
#include "model/task.hpp"
#include "store/log_row.hpp"
#include "store/sqlite.hpp"
#include "util/result.hpp"

namespace tarvelin {

struct StoreAccess;

// One run record as db_insert_log takes it.
struct RunRecord {
    std::string task_id;
    std::string task_name;
    std::int64_t started_at = 0;
    std::string result;
    std::string detail;
    std::uint32_t retry_count = 0;
    std::int64_t finished_at = 0;
};

// A stored task with its row type ("task" or "watchdog").
struct ListedTask {
    Task task;
    std::string type;
};

// Which state of the tasks table a read saw. It changes whenever a row may have changed its text,
// its switch or its type: through this store, or through another connection to the file.
struct TasksVersion {
    std::uint64_t own_writes = 0;
    std::int64_t others = 0;  // SQLite's count of other connections' commits, as this one sees it
    bool operator==(const TasksVersion&) const = default;
};

class Store {
public:
    Store(sql::Connection connection, ClockHandle clock)
        : connection_(std::move(connection)), clock_(std::move(clock)) {}

    // The clock the store stamps times with; the loops and runs that share the store read the
    // same one, so a test that hands in its own clock drives them all.
    Clock& clock() const { return *clock_; }

private:
    friend struct StoreAccess;

    // What the store keeps beside the connection, under the same mutex: its count of writes that
    // change a task's text, switch or type, and of those that change only the columns runs change
    // (next and last run, last status); as of the tasks' version it was read at, the tasks as
    // listed (parsed once), the count of run writes their run columns were read at, and who lists
    // whom as a prerequisite, in list order; the next run times that could not be written yet; and
    // the run records that could not be written yet, oldest first, with the last failure's text, the
    // count of kept records written since db_save_unsaved_records last told it and the count of
    // those dropped since it last found none kept.
    struct Kept {
        std::uint64_t task_writes = 0;
        std::uint64_t run_writes = 0;
        std::uint64_t runs_read = 0;
        std::optional<TasksVersion> version;
        std::vector<ListedTask> listed;
        std::unordered_map<std::string, std::vector<std::string>> dependents;
        std::unordered_map<std::string, std::optional<std::int64_t>> unsaved_next_runs;
        std::deque<RunRecord> unsaved_records;
        std::string records_failure;
        std::size_t records_written_late = 0;
        std::size_t records_dropped = 0;
    };

    std::mutex mutex_;
    sql::Connection connection_;
    ClockHandle clock_;
    Kept kept_;
};

// The `db` member of the application state: lives until the process ends.
using StoreHandle = std::shared_ptr<Store>;

// The store's clock, for work that may outlive its caller: it keeps the store alive.
inline ClockHandle clock_of(const StoreHandle& db) { return ClockHandle(db, &db->clock()); }

// The remembered state of one condition trigger; all none when the task has no row.
struct CondState {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> last_fired;
    std::optional<std::string> last_sig;
    bool operator==(const CondState&) const = default;
};

// Creates the parent folder, opens the file, sets the busy timeout, WAL and NORMAL, and runs
// the schema batch; where the file system cannot share the WAL index between processes, the
// connection holds the file alone (exclusive locking). Errors: the file system's or SQLite's text.
Result<sql::Connection> open_database(const std::filesystem::path& file);
// open_database on "tarvelin.db" in the data folder, behind the mutex.
Result<StoreHandle> open_store(const std::filesystem::path& data_dir, ClockHandle clock = real_clock());

// Whether what a start reads is whole: the schema, the tasks with their indexes and the condition
// state, each looked through by SQLite's quick check limited to it, so that the run records (by
// far the most of the file) are not read; then every task row read as the listing reads it (the
// rows read serve the listings that follow). The error is the first fault found, the engine's
// message when the check cannot get through a table, or the first row that does not read, named
// by its id, with the reader's message.
Status db_check_whole(Store& db);

// The four columns enabled, next_run_at, last_run_at and last_status overwrite the task's fields;
// a next run time kept unsaved stands for the column.
Result<std::optional<Task>> load_task(Store& db, std::string_view id);
Result<std::vector<ListedTask>> db_list_tasks(Store& db);
// Hands each task db_list_tasks would list to `visit` in turn, under the lock and without copying
// them; fails as db_list_tasks does, before any visit.
Status db_for_each_task(Store& db, const std::function<void(const ListedTask&)>& visit);

Status save_task(Store& db, const Task& task, std::string_view row_type);
// Stamps updated_at with the store's clock.
Status db_set_enabled(Store& db, std::string_view id, bool enabled);
// A next run time that cannot be written (a full disk, say) is not lost: the store keeps it, the
// newest for each task, until db_save_unsaved_next_runs writes it or a later write of that task's
// next run time (save_task, db_set_next_run(s), db_set_last_run) or its deletion succeeds.
Status db_set_next_run(Store& db, std::string_view id, std::optional<std::int64_t> next_run);
// A task's next run time as db_set_next_run stores it.
struct NextRun {
    std::string id;
    std::optional<std::int64_t> at;
};
// db_set_next_run for each entry in turn, in one transaction: the first that fails ends the rest
// and is the error, the ones before it are stored. A commit that fails stores none of them. The
// ones not stored are kept as db_set_next_run keeps them.
Status db_set_next_runs(Store& db, const std::vector<NextRun>& runs);
// Writes the next run times kept after failed writes, each in turn; the first that fails ends the
// rest, which stay kept, and is the error. Costs no statement while none is kept.
Status db_save_unsaved_next_runs(Store& db);
// Also clears next_run_at; when the write fails, the cleared time is kept as db_set_next_run keeps it.
Status db_set_last_run(Store& db, std::string_view id, std::int64_t time, std::string_view status);
// Whether the task counts as a met prerequisite; "Query returned no rows" for an unknown id.
Result<bool> db_get_status(Store& db, std::string_view id);
// Removes the task row and, once that succeeded, its condition state, under one hold of the
// lock; its run records stay. An unknown id deletes nothing and is no error.
Status db_delete_task(Store& db, std::string_view id);

// The ids of the enabled scheduled tasks whose next run time is at or before `now`, oldest
// next run first, at most `limit`; next run times kept unsaved stand for the column.
Result<std::vector<std::string>> db_due_task_ids(Store& db, std::int64_t now, std::int64_t limit);
// The stored texts of every enabled scheduled task, in no particular order.
Result<std::vector<std::string>> db_enabled_task_texts(Store& db);
// The version of the tasks table now: equal versions mean that the tasks read in between kept
// their texts, switches and types.
Result<TasksVersion> db_tasks_version(Store& db);
// The tasks of the enabled watchdog entries, read under one hold of the lock; the first text
// that does not read fails the whole call.
Result<std::vector<Task>> db_watchdog_entries(Store& db);
// Changes the watchdog part of the entry as it is stored now, read and written under one hold
// of the lock, so that a change saved since the caller read the entry is kept. An entry gone
// meanwhile, or without a watchdog part, is left alone.
Status db_change_watchdog(Store& db, std::string_view id, const std::function<void(WatchdogSpec&)>& change);
// The tasks whose prerequisites include `id`, in list order, each with its current columns as
// the other reads give them; the row type is not looked at. Fails as db_list_tasks does.
Result<std::vector<Task>> db_dependents(Store& db, std::string_view id);

// A record that cannot be written (a full disk, say) is not lost: the store keeps it (the newest
// 1,000 such records) and writes the kept ones before the next record or in
// db_save_unsaved_records, so that they reach the table in the order they were made. The call
// fails all the same, with the reason.
Status db_insert_log(Store& db, std::string_view task_id, std::string_view task_name, std::int64_t started_at,
                     std::string_view result, std::string_view detail, std::uint32_t retry_count,
                     std::int64_t finished_at);
// What became of the run records kept after failed writes.
struct UnsavedRecords {
    std::size_t written = 0;  // kept ones written since the last call, by it or by a later record
    // Kept ones dropped, the oldest beyond 1,000, since a call last found none kept: told again
    // until then, so that the call that finds them all written, or the last one, tells them all.
    std::size_t dropped = 0;
    std::size_t kept = 0;     // still kept
    std::string failure;      // why the last write failed
    bool operator==(const UnsavedRecords&) const = default;
};
// Writes the kept run records as far as they go, oldest first, each once: the first that fails
// stays kept with every one after it. Costs no statement while none is kept.
UnsavedRecords db_save_unsaved_records(Store& db);
// Newest first; all tasks when task_id is none.
Result<std::vector<LogRow>> query_logs(Store& db, const std::optional<std::string>& task_id, std::uint32_t limit,
                                       std::uint32_t offset);
// Hands each record query_logs would return to `visit` in turn, under the lock, its texts as they
// lie in the statement's row (valid only during the visit). An unreadable row fails the call
// after the rows before it were visited.
Status db_for_each_log(Store& db, const std::optional<std::string>& task_id, std::uint32_t limit,
                       std::uint32_t offset, const std::function<void(const LogRowView&)>& visit);
// Deletes the records of one task, or of all tasks when task_id is none, those kept to be written
// later too; the number deleted.
Result<std::int64_t> db_clear_logs(Store& db, const std::optional<std::string>& task_id);

Status db_upsert_cond_state(Store& db, std::string_view task_id, std::optional<std::int64_t> since,
                            std::optional<std::int64_t> last_fired, const std::optional<std::string>& last_sig);
Result<CondState> db_get_cond_state(Store& db, std::string_view task_id);

}  // namespace tarvelin
