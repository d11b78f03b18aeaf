#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "model/task_json.hpp"
#include "util/os_error.hpp"
#include "util/owner_only.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Run records kept while they cannot be written: enough for a day of a task run every two
// minutes, and bounded, since the disk may stay full.
constexpr std::size_t kUnsavedRecords = 1000;

// The index on started_at alone serves the record pages of all tasks, newest first; a database
// made before it existed gains it at the next start.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS tasks (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    enabled     INTEGER NOT NULL DEFAULT 1,
    type        TEXT NOT NULL DEFAULT 'task',
    task_json   TEXT NOT NULL,
    next_run_at INTEGER,
    last_run_at INTEGER,
    last_status TEXT,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_next ON tasks(next_run_at);
CREATE TABLE IF NOT EXISTS logs (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id     TEXT NOT NULL,
    task_name   TEXT NOT NULL,
    started_at  INTEGER NOT NULL,
    finished_at INTEGER,
    duration_ms INTEGER,
    result      TEXT NOT NULL,
    detail      TEXT NOT NULL DEFAULT '',
    retry_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_logs_task ON logs(task_id, started_at);
CREATE INDEX IF NOT EXISTS idx_logs_started ON logs(started_at);
CREATE TABLE IF NOT EXISTS cond_state (
    task_id    TEXT PRIMARY KEY,
    since      INTEGER,
    last_fired INTEGER,
    last_sig   TEXT
);
)";

constexpr std::string_view kSaveTask =
    "INSERT INTO tasks (id, name, enabled, type, task_json, next_run_at, last_run_at, last_status, created_at, updated_at)\n"
    "     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "     ON CONFLICT(id) DO UPDATE SET\n"
    "     name=?2, enabled=?3, type=?4, task_json=?5, next_run_at=?6,\n"
    "     last_run_at=?7, last_status=?8, updated_at=?10";
// The task's own columns come first in both reads, so one row reader serves them; the listing's
// id column is read only by the start's check, to name a row that does not read.
constexpr std::string_view kLoadTask =
    "SELECT task_json, enabled, next_run_at, last_run_at, last_status FROM tasks WHERE id = ?1";
constexpr std::string_view kListTasks =
    "SELECT task_json, enabled, next_run_at, last_run_at, last_status, type, id FROM tasks ORDER BY created_at, id";
constexpr std::string_view kSetEnabled = "UPDATE tasks SET enabled = ?2, updated_at = ?3 WHERE id = ?1";
constexpr std::string_view kSetNextRun = "UPDATE tasks SET next_run_at = ?2 WHERE id = ?1";
constexpr std::string_view kSetLastRun =
    "UPDATE tasks SET last_run_at = ?2, last_status = ?3, next_run_at = NULL WHERE id = ?1";
constexpr std::string_view kGetStatus = "SELECT enabled, last_status FROM tasks WHERE id = ?1";
constexpr std::string_view kUpdateTaskJson = "UPDATE tasks SET task_json = ?2 WHERE id = ?1";
constexpr std::string_view kInsertLog =
    "INSERT INTO logs (task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count)\n"
    "     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kLogsAll =
    "SELECT id, task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count\n"
    "     FROM logs ORDER BY started_at DESC LIMIT ?1 OFFSET ?2";
constexpr std::string_view kLogsOfTask =
    "SELECT id, task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count\n"
    "     FROM logs WHERE task_id = ?1 ORDER BY started_at DESC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kUpsertCondState =
    "INSERT INTO cond_state (task_id, since, last_fired, last_sig) VALUES (?1, ?2, ?3, ?4)\n"
    "     ON CONFLICT(task_id) DO UPDATE SET since = ?2, last_fired = ?3, last_sig = ?4";
constexpr std::string_view kGetCondState = "SELECT since, last_fired, last_sig FROM cond_state WHERE task_id = ?1";
constexpr std::string_view kDeleteTask = "DELETE FROM tasks WHERE id = ?1";
constexpr std::string_view kDeleteCondState = "DELETE FROM cond_state WHERE task_id = ?1";
constexpr std::string_view kDueTaskIds =
    "SELECT id FROM tasks\n"
    "     WHERE enabled = 1 AND type = 'task' AND next_run_at IS NOT NULL AND next_run_at <= ?1\n"
    "     ORDER BY next_run_at LIMIT ?2";
constexpr std::string_view kEnabledTaskTexts = "SELECT task_json FROM tasks WHERE enabled = 1 AND type = 'task'";
constexpr std::string_view kWatchdogEntries = "SELECT task_json FROM tasks WHERE enabled = 1 AND type = 'watchdog'";
constexpr std::string_view kTaskText = "SELECT task_json FROM tasks WHERE id = ?1";
constexpr std::string_view kClearLogsOfTask = "DELETE FROM logs WHERE task_id = ?1";
constexpr std::string_view kClearLogs = "DELETE FROM logs";
// The columns that runs change, in list order, for the tasks listed before.
constexpr std::string_view kRunColumns =
    "SELECT id, next_run_at, last_run_at, last_status FROM tasks ORDER BY created_at, id";
// The tables a start reads, each checked with what SQLite reads of its indexes.
constexpr std::string_view kCheckWhole[] = {"PRAGMA quick_check(sqlite_master)", "PRAGMA quick_check(tasks)",
                                            "PRAGMA quick_check(cond_state)"};
// Changes when another connection has committed since this one last asked.
constexpr std::string_view kDataVersion = "PRAGMA data_version";

}  // namespace

// The one way into the connection: under the mutex, for the operations of this file.
struct StoreAccess {
    template <class F>
    static auto locked(Store& db, F&& fn) {
        std::lock_guard lock(db.mutex_);
        return fn(db.connection_);
    }
    template <class F>
    static auto locked_with_kept(Store& db, F&& fn) {
        std::lock_guard lock(db.mutex_);
        return fn(db.connection_, db.kept_);
    }

    using Kept = Store::Kept;
    static Result<TasksVersion> version(sql::Connection& conn, const Kept& kept);
    // The tasks as listed now, from what is kept while the version stands; read afresh otherwise.
    static Result<const std::vector<ListedTask>*> listed(sql::Connection& conn, Kept& kept);
    static Status list_afresh(sql::Connection& conn, Kept& kept, const TasksVersion& version);
    // list_afresh with every row read as the check reads it: its id too, and a row that does not
    // read named by its id.
    static Status check_tasks(sql::Connection& conn, Kept& kept);

private:
    template <class ReadRow>
    static Status list_with(sql::Connection& conn, Kept& kept, const TasksVersion& version, ReadRow read_row);
};

namespace {

// Binds the arguments to ?1, ?2, ... in order; the first failure stops.
template <class... Args>
Status bind_all(sql::Statement& stmt, const Args&... args) {
    Status status;
    int index = 0;
    (void)((status = stmt.bind(++index, args), status.ok()) && ...);
    return status;
}

template <class... Args>
Result<sql::Statement> prepare_bound(sql::Connection& conn, std::string_view text, const Args&... args) {
    auto stmt = conn.prepare_kept(text);
    if (!stmt) return stmt;
    if (auto bound = bind_all(*stmt, args...); !bound) return fail(bound.error());
    return stmt;
}

template <class... Args>
Status run_statement(sql::Connection& conn, std::string_view text, const Args&... args) {
    auto stmt = prepare_bound(conn, text, args...);
    if (!stmt) return fail(stmt.error());
    return stmt->run();
}

// One statement that returns no rows of interest.
template <class... Args>
Status execute(Store& db, std::string_view text, const Args&... args) {
    return StoreAccess::locked(db, [&](sql::Connection& conn) { return run_statement(conn, text, args...); });
}

// One statement that is counted in `counter` of what is kept: task_writes for one that may change
// a task's text, switch or type (the tasks' version moves on), run_writes for one that changes only
// the columns runs change.
template <class... Args>
Status execute_counted(Store& db, std::uint64_t StoreAccess::Kept::*counter, std::string_view text,
                       const Args&... args) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) {
        ++(kept.*counter);
        return run_statement(conn, text, args...);
    });
}

// Every row of a query handed to `visit` in turn; read_row turns the current row into a value or
// fails the whole call.
template <class ReadRow, class Visit, class... Args>
Status visit_all(sql::Connection& conn, std::string_view text, ReadRow read_row, Visit&& visit, const Args&... args) {
    auto stmt = prepare_bound(conn, text, args...);
    if (!stmt) return fail(stmt.error());
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) return {};
        auto row = read_row(*stmt);
        if (!row) return fail(row.error());
        visit(std::move(*row));
    }
}

template <class Row, class ReadRow, class... Args>
Result<std::vector<Row>> read_all(sql::Connection& conn, std::string_view text, ReadRow read_row, const Args&... args) {
    std::vector<Row> rows;
    auto read = visit_all(conn, text, read_row, [&rows](Row row) { rows.push_back(std::move(row)); }, args...);
    if (!read) return fail(read.error());
    return rows;
}

// One query under the lock.
template <class Row, class ReadRow, class... Args>
Result<std::vector<Row>> query(Store& db, std::string_view text, ReadRow read_row, const Args&... args) {
    return StoreAccess::locked(db, [&](sql::Connection& conn) { return read_all<Row>(conn, text, read_row, args...); });
}

// The first row only, or none.
template <class Row, class ReadRow, class... Args>
Result<std::optional<Row>> read_first(sql::Connection& conn, std::string_view text, ReadRow read_row,
                                      const Args&... args) {
    auto stmt = prepare_bound(conn, text, args...);
    if (!stmt) return fail(stmt.error());
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<Row>{};
    auto row = read_row(*stmt);
    if (!row) return fail(row.error());
    return std::optional<Row>{std::move(*row)};
}

// Reads columns into fields in turn and keeps the first failure.
class ColumnReader {
public:
    template <class T>
    void operator()(T& field, Result<T> value) {
        if (error_) return;
        if (value) {
            field = std::move(*value);
        } else {
            error_ = fail(value.error());
        }
    }
    const std::optional<Error>& error() const { return error_; }

private:
    std::optional<Error> error_;
};

// task_json, enabled, next_run_at, last_run_at, last_status: the columns are the truth for the
// four fields they hold; the copies inside task_json may be stale.
Result<Task> read_task(const sql::Statement& row) {
    auto json = row.text(0);
    if (!json) return fail(json.error());
    auto task = task_from_json(*json);
    if (!task) return task;
    std::int64_t enabled = 0;
    ColumnReader read;
    read(enabled, row.int64(1));
    read(task->nextRunAt, row.optional_int64(2));
    read(task->lastRunAt, row.optional_int64(3));
    read(task->lastStatus, row.optional_text(4));
    if (read.error()) return *read.error();
    task->enabled = enabled == 1;
    return task;
}

Result<LogRowView> read_log_row(const sql::Statement& row) {
    LogRowView out;
    ColumnReader read;
    read(out.id, row.int64(0));
    read(out.taskId, row.text_view(1));
    read(out.taskName, row.text_view(2));
    read(out.startedAt, row.int64(3));
    read(out.finishedAt, row.optional_int64(4));
    read(out.durationMs, row.optional_int64(5));
    read(out.result, row.text_view(6));
    read(out.detail, row.text_view(7));
    read(out.retryCount, row.uint32(8));
    if (read.error()) return *read.error();
    return out;
}

Result<CondState> read_cond_state(const sql::Statement& row) {
    CondState out;
    ColumnReader read;
    read(out.since, row.optional_int64(0));
    read(out.last_fired, row.optional_int64(1));
    read(out.last_sig, row.optional_text(2));
    if (read.error()) return *read.error();
    return out;
}

// Whole seconds times 1000; none when that does not fit in 64 bits rather than a wrapped value.
std::optional<std::int64_t> duration_ms(std::int64_t started_at, std::int64_t finished_at) {
    std::int64_t seconds = 0;
    std::int64_t millis = 0;
    if (__builtin_sub_overflow(finished_at, started_at, &seconds) || __builtin_mul_overflow(seconds, 1000, &millis)) {
        return std::nullopt;
    }
    return millis;
}

Result<ListedTask> read_listed_task(const sql::Statement& row) {
    auto task = read_task(row);
    if (!task) return fail(task.error());
    ListedTask out{std::move(*task), {}};
    ColumnReader read;
    read(out.type, row.text(5));
    if (read.error()) return *read.error();
    return out;
}

Result<std::string> read_text(const sql::Statement& row) { return row.text(0); }

// A fault told on one line, as the start's refusal and its log line are.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A listed row as the start's check reads it: its id as the other reads take it, then the row as
// a listing reads it; a row that does not read is named by its id.
Result<ListedTask> read_checked_task(const sql::Statement& row) {
    auto id = row.text(6);
    if (!id) return fail("a task's id does not read: " + id.error());
    auto listed = read_listed_task(row);
    if (!listed) return fail(one_line("task \"" + *id + "\" does not read: " + listed.error()));
    return listed;
}

// The columns that runs change, as they lie in the statement's row.
struct RunColumns {
    std::string_view id;
    std::optional<std::int64_t> next_run_at;
    std::optional<std::int64_t> last_run_at;
    std::optional<std::string_view> last_status;
};

Result<RunColumns> read_run_columns(const sql::Statement& row) {
    RunColumns out;
    ColumnReader read;
    read(out.id, row.text_view(0));
    read(out.next_run_at, row.optional_int64(1));
    read(out.last_run_at, row.optional_int64(2));
    read(out.last_status, row.optional_text_view(3));
    if (read.error()) return *read.error();
    return out;
}

void apply_run_columns(const RunColumns& columns, Task& task) {
    task.nextRunAt = columns.next_run_at;
    task.lastRunAt = columns.last_run_at;
    if (!columns.last_status) {
        task.lastStatus.reset();
    } else if (task.lastStatus) {
        task.lastStatus->assign(*columns.last_status);  // mostly the same text, in the room it had
    } else {
        task.lastStatus.emplace(*columns.last_status);
    }
}

Result<Task> read_task_text(const sql::Statement& row) {
    auto text = row.text(0);
    if (!text) return fail(text.error());
    return task_from_json(*text);
}

// Every entry with one prepared statement, up to the first failure; `written` counts the ones
// before it.
Status set_next_runs(sql::Connection& conn, const std::vector<NextRun>& runs, std::size_t& written) {
    auto stmt = conn.prepare_kept(kSetNextRun);
    if (!stmt) return fail(stmt.error());
    for (const auto& run : runs) {
        stmt->reset();
        if (auto bound = bind_all(*stmt, run.id, run.at); !bound) return bound;
        if (auto done = stmt->run(); !done) return done;
        ++written;
    }
    return {};
}

// A task's next run time was written: nothing kept unsaved for it stands any more.
void forget_unsaved(StoreAccess::Kept& kept, std::string_view id) {
    if (!kept.unsaved_next_runs.empty()) kept.unsaved_next_runs.erase(std::string(id));
}

// After a write of one next run time: kept when it failed, forgotten when it succeeded.
void settle_next_run(StoreAccess::Kept& kept, const NextRun& run, bool written) {
    if (written) {
        forget_unsaved(kept, run.id);
    } else {
        kept.unsaved_next_runs[run.id] = run.at;
    }
}

// The due ids as the next run times kept unsaved make them: a task whose kept time is not due
// goes (a run that could not clear its time is not started again), one whose kept time is due
// comes (the load that follows tells whether it still runs).
void follow_unsaved(std::vector<std::string>& due,
                    const std::unordered_map<std::string, std::optional<std::int64_t>>& unsaved, std::int64_t now,
                    std::int64_t limit) {
    const auto is_due = [now](const std::optional<std::int64_t>& at) { return at && *at <= now; };
    std::erase_if(due, [&](const std::string& id) {
        const auto kept = unsaved.find(id);
        return kept != unsaved.end() && !is_due(kept->second);
    });
    for (const auto& [id, at] : unsaved) {
        if (std::ssize(due) >= limit) break;
        if (is_due(at) && std::find(due.begin(), due.end(), id) == due.end()) due.push_back(id);
    }
}

// Task JSON holds backup passwords: the database is made readable by its owner only before
// SQLite opens it (its -wal and -shm files take the database's mode when SQLite creates them).
void keep_owner_only(const std::filesystem::path& file) {
    if (file.native().find('\0') != std::string::npos) return;  // refused by the open itself
    const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.valid()) keep_to_owner(fd.get(), 0600);
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), 0600);
}

Status insert_record(sql::Connection& conn, std::string_view task_id, std::string_view task_name,
                     std::int64_t started_at, std::string_view result, std::string_view detail,
                     std::uint32_t retry_count, std::int64_t finished_at) {
    return run_statement(conn, kInsertLog, task_id, task_name, started_at, finished_at,
                         duration_ms(started_at, finished_at), result, detail, std::int64_t{retry_count});
}

void keep_unsaved_record(StoreAccess::Kept& kept, RunRecord record, std::string failure) {
    kept.records_failure = std::move(failure);
    kept.unsaved_records.push_back(std::move(record));
    if (kept.unsaved_records.size() > kUnsavedRecords) {
        kept.unsaved_records.pop_front();
        ++kept.records_dropped;
    }
}

// The kept records oldest first, each in a statement of its own that commits it, so that a disk
// with room for some takes those: each leaves the keep as soon as it is written, and the first
// that fails stays kept with all after it, so none is written twice or out of order. (In one
// transaction, a disk with room for some would take none.) Costs no statement while none is kept.
Status write_unsaved_records(sql::Connection& conn, StoreAccess::Kept& kept) {
    auto& unsaved = kept.unsaved_records;
    while (!unsaved.empty()) {
        const RunRecord& oldest = unsaved.front();
        auto written = insert_record(conn, oldest.task_id, oldest.task_name, oldest.started_at, oldest.result,
                                     oldest.detail, oldest.retry_count, oldest.finished_at);
        if (!written) {
            kept.records_failure = written.error();
            return written;
        }
        unsaved.pop_front();
        ++kept.records_written_late;
    }
    return {};
}

// The first row of a quick check: "ok", or the first fault found, which SQLite heads with the
// database's name on a line of its own; the fault is told on one line.
Status check_whole(sql::Connection& conn, std::string_view check) {
    auto first = read_first<std::string>(conn, check, read_text);
    if (!first) return fail(first.error());
    std::string found = first->value_or("ok");
    if (found == "ok") return {};
    if (found.starts_with("*** ")) {
        if (const auto end = found.find('\n'); end != std::string::npos) found.erase(0, end + 1);
    }
    return fail(one_line(std::move(found)));
}

}  // namespace

Result<TasksVersion> StoreAccess::version(sql::Connection& conn, const Kept& kept) {
    auto others = read_first<std::int64_t>(conn, kDataVersion, [](const sql::Statement& row) { return row.int64(0); });
    if (!others) return fail(others.error());
    return TasksVersion{kept.task_writes, others->value_or(0)};
}

Status StoreAccess::list_afresh(sql::Connection& conn, Kept& kept, const TasksVersion& version) {
    return list_with(conn, kept, version, read_listed_task);
}

Status StoreAccess::check_tasks(sql::Connection& conn, Kept& kept) {
    auto now = version(conn, kept);
    if (!now) return fail(now.error());
    return list_with(conn, kept, *now, read_checked_task);
}

// Every row parsed, and each listed task under every id it lists once, in list order.
template <class ReadRow>
Status StoreAccess::list_with(sql::Connection& conn, Kept& kept, const TasksVersion& version, ReadRow read_row) {
    kept.version.reset();
    auto listed = read_all<ListedTask>(conn, kListTasks, read_row);
    if (!listed) return fail(listed.error());
    kept.listed = std::move(*listed);
    kept.dependents.clear();
    for (const auto& [task, type] : kept.listed) {
        for (std::size_t i = 0; i < task.dependsOn.size(); ++i) {
            const auto& prerequisite = task.dependsOn[i];
            const auto first = std::find(task.dependsOn.begin(), task.dependsOn.end(), prerequisite);
            if (first == task.dependsOn.begin() + static_cast<std::ptrdiff_t>(i)) {
                kept.dependents[prerequisite].push_back(task.id);
            }
        }
    }
    kept.version = version;
    kept.runs_read = kept.run_writes;
    return {};
}

// While the version stands, the kept rows serve as they are until this store writes a run's
// columns; then only those columns are read again, straight onto the kept rows, matched by
// position and checked by id. A row that is not the one kept at its place, or a commit of another
// connection that came in between (it shows in the version read after them), has the whole list
// read afresh. A read that fails may leave the kept rows partly updated: the next read updates
// them all again.
Result<const std::vector<ListedTask>*> StoreAccess::listed(sql::Connection& conn, Kept& kept) {
    auto before = version(conn, kept);
    if (!before) return fail(before.error());
    if (kept.version == *before && kept.runs_read == kept.run_writes) return &kept.listed;
    if (kept.version == *before) {
        std::size_t at = 0;
        bool same = true;
        auto read = visit_all(conn, kRunColumns, read_run_columns, [&](const RunColumns& columns) {
            same = same && at < kept.listed.size() && kept.listed[at].task.id == columns.id;
            if (same) apply_run_columns(columns, kept.listed[at].task);
            ++at;
        });
        if (!read) return fail(read.error());
        auto after = version(conn, kept);
        if (!after) return fail(after.error());
        if (*after == *before && same && at == kept.listed.size()) {
            kept.runs_read = kept.run_writes;
            return &kept.listed;
        }
        before = after;
    }
    if (auto read = list_afresh(conn, kept, *before); !read) return fail(read.error());
    return &kept.listed;
}

// The settings of every start, then the schema. With `alone` the connection keeps its lock on the
// file while it is open, so that the engine holds the WAL index in its own memory rather than in a
// file mapped by every process that opens the database.
Status set_up(sql::Connection& conn, bool alone) {
    if (auto set = conn.set_busy_timeout(kBusyTimeoutMs); !set) return set;
    if (alone) {
        if (auto lock = conn.execute_batch("PRAGMA locking_mode = EXCLUSIVE"); !lock) return lock;
    }
    if (auto wal = conn.execute_batch("PRAGMA journal_mode = WAL"); !wal) return wal;
    if (auto sync = conn.execute_batch("PRAGMA synchronous = NORMAL"); !sync) return sync;
    // The task list is sorted by its creation times: with thousands of tasks the sort outgrows the
    // page cache, and in a temporary file it would cost a write and a read of every row.
    if (auto temp = conn.execute_batch("PRAGMA temp_store = MEMORY"); !temp) return temp;
    return conn.execute_batch(kSchema);
}

Result<sql::Connection> open_database(const std::filesystem::path& file) {
    if (const auto folder = file.parent_path(); !folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(os_error_text(ec));
    }
    keep_owner_only(file);
    auto conn = sql::Connection::open(file);
    if (!conn) return conn;
    auto ready = set_up(*conn, false);
    // A data folder on a file system that cannot map the WAL index shared (some FUSE mounts): the
    // program is the database's one user, so it holds the file alone there.
    if (!ready && conn->shared_memory_failed()) {
        conn = sql::Connection::open(file);
        if (!conn) return conn;
        ready = set_up(*conn, true);
    }
    if (!ready) return fail(ready.error());
    return conn;
}

Result<StoreHandle> open_store(const std::filesystem::path& data_dir, ClockHandle clock) {
    auto conn = open_database(data_dir / "tarvelin.db");
    if (!conn) return fail(conn.error());
    return std::make_shared<Store>(std::move(*conn), std::move(clock));
}

Status db_check_whole(Store& db) {
    return StoreAccess::locked_with_kept(db, [](sql::Connection& conn, auto& kept) -> Status {
        for (const auto check : kCheckWhole) {
            if (auto whole = check_whole(conn, check); !whole) return whole;
        }
        // The pages may be whole while a row's text no longer reads; the rows read here serve
        // the restore of the next run times that follows at a start.
        return StoreAccess::check_tasks(conn, kept);
    });
}

Result<std::optional<Task>> load_task(Store& db, std::string_view id) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, const auto& kept) {
        auto loaded = read_first<Task>(conn, kLoadTask, read_task, id);
        if (loaded && *loaded) {
            const auto unsaved = kept.unsaved_next_runs.find(std::string(id));
            if (unsaved != kept.unsaved_next_runs.end()) (*loaded)->nextRunAt = unsaved->second;
        }
        return loaded;
    });
}

Result<std::vector<ListedTask>> db_list_tasks(Store& db) {
    std::vector<ListedTask> rows;
    auto listed = db_for_each_task(db, [&](const ListedTask& row) { rows.push_back(row); });
    if (!listed) return fail(listed.error());
    return rows;
}

Status db_for_each_task(Store& db, const std::function<void(const ListedTask&)>& visit) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Status {
        auto listed = StoreAccess::listed(conn, kept);
        if (!listed) return fail(listed.error());
        for (const auto& row : **listed) visit(row);
        return {};
    });
}

Status save_task(Store& db, const Task& task, std::string_view row_type) {
    const std::string json = task_serialize(task);
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Status {
        ++kept.task_writes;
        auto saved = run_statement(conn, kSaveTask, task.id, task.name, std::int64_t{task.enabled ? 1 : 0}, row_type,
                                   json, task.nextRunAt, task.lastRunAt, task.lastStatus, task.createdAt,
                                   task.updatedAt);
        if (saved) forget_unsaved(kept, task.id);
        return saved;
    });
}

Status db_set_enabled(Store& db, std::string_view id, bool enabled) {
    return execute_counted(db, &StoreAccess::Kept::task_writes, kSetEnabled, id, std::int64_t{enabled ? 1 : 0}, unix_now(db.clock()));
}

Status db_set_next_run(Store& db, std::string_view id, std::optional<std::int64_t> next_run) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) {
        ++kept.run_writes;
        auto written = run_statement(conn, kSetNextRun, id, next_run);
        settle_next_run(kept, NextRun{std::string(id), next_run}, written.ok());
        return written;
    });
}

Status db_set_next_runs(Store& db, const std::vector<NextRun>& runs) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Status {
        ++kept.run_writes;
        std::size_t written = 0;
        Status outcome = conn.execute_batch("BEGIN IMMEDIATE");
        if (outcome) {
            outcome = set_next_runs(conn, runs, written);
            if (auto committed = conn.execute_batch("COMMIT"); !committed) {
                (void)conn.execute_batch("ROLLBACK");
                written = 0;
                if (outcome) outcome = committed;
            }
        }
        for (std::size_t i = 0; i < runs.size(); ++i) settle_next_run(kept, runs[i], i < written);
        return outcome;
    });
}

Status db_save_unsaved_next_runs(Store& db) {
    return StoreAccess::locked_with_kept(db, [](sql::Connection& conn, auto& kept) -> Status {
        auto& unsaved = kept.unsaved_next_runs;
        if (!unsaved.empty()) ++kept.run_writes;
        while (!unsaved.empty()) {
            const auto first = unsaved.begin();
            if (auto written = run_statement(conn, kSetNextRun, first->first, first->second); !written) return written;
            unsaved.erase(first);
        }
        return {};
    });
}

Status db_set_last_run(Store& db, std::string_view id, std::int64_t time, std::string_view status) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) {
        ++kept.run_writes;
        auto written = run_statement(conn, kSetLastRun, id, time, status);
        // A run that could not clear its next run time has used it up all the same.
        settle_next_run(kept, NextRun{std::string(id), std::nullopt}, written.ok());
        return written;
    });
}

Result<bool> db_get_status(Store& db, std::string_view id) {
    return StoreAccess::locked(db, [&](sql::Connection& conn) -> Result<bool> {
        auto stmt = prepare_bound(conn, kGetStatus, id);
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return fail("Query returned no rows");
        auto enabled = stmt->int64(0);
        if (!enabled) return fail(enabled.error());
        auto status = stmt->optional_text(1);
        if (!status) return fail(status.error());
        return *enabled == 1 && *status == "success";
    });
}

Status db_delete_task(Store& db, std::string_view id) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Status {
        ++kept.task_writes;
        if (auto deleted = run_statement(conn, kDeleteTask, id); !deleted) return deleted;
        forget_unsaved(kept, id);
        return run_statement(conn, kDeleteCondState, id);
    });
}

Result<std::vector<std::string>> db_due_task_ids(Store& db, std::int64_t now, std::int64_t limit) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, const auto& kept) {
        auto due = read_all<std::string>(conn, kDueTaskIds, read_text, now, limit);
        if (due && !kept.unsaved_next_runs.empty()) follow_unsaved(*due, kept.unsaved_next_runs, now, limit);
        return due;
    });
}

Result<std::vector<std::string>> db_enabled_task_texts(Store& db) {
    return query<std::string>(db, kEnabledTaskTexts, read_text);
}

Result<TasksVersion> db_tasks_version(Store& db) {
    return StoreAccess::locked_with_kept(
        db, [](sql::Connection& conn, const auto& kept) { return StoreAccess::version(conn, kept); });
}

Result<std::vector<Task>> db_watchdog_entries(Store& db) { return query<Task>(db, kWatchdogEntries, read_task_text); }

Status db_change_watchdog(Store& db, std::string_view id, const std::function<void(WatchdogSpec&)>& change) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Status {
        auto stored = read_first<Task>(conn, kTaskText, read_task_text, id);
        if (!stored) return fail(stored.error());
        if (!*stored || !(*stored)->watchdog) return {};
        Task& task = **stored;
        change(*task.watchdog);
        ++kept.task_writes;
        return run_statement(conn, kUpdateTaskJson, id, task_serialize(task));
    });
}

Result<std::vector<Task>> db_dependents(Store& db, std::string_view id) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Result<std::vector<Task>> {
        // The dependents map holds only ids, so it serves while the version stands; the tasks
        // themselves are read afresh below.
        auto version = StoreAccess::version(conn, kept);
        if (!version) return fail(version.error());
        if (kept.version != *version) {
            if (auto read = StoreAccess::list_afresh(conn, kept, *version); !read) return fail(read.error());
        }
        std::vector<Task> dependents;
        const auto found = kept.dependents.find(std::string(id));
        if (found == kept.dependents.end()) return dependents;
        for (const auto& dependent : found->second) {
            auto task = read_first<Task>(conn, kLoadTask, read_task, dependent);
            if (!task) return fail(task.error());
            if (*task) dependents.push_back(std::move(**task));
        }
        return dependents;
    });
}

Status db_insert_log(Store& db, std::string_view task_id, std::string_view task_name, std::int64_t started_at,
                     std::string_view result, std::string_view detail, std::uint32_t retry_count,
                     std::int64_t finished_at) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) {
        // The kept ones first, so that the records keep their order in the table.
        Status written = write_unsaved_records(conn, kept);
        if (written) {
            written = insert_record(conn, task_id, task_name, started_at, result, detail, retry_count, finished_at);
        }
        if (!written) {
            keep_unsaved_record(kept,
                                RunRecord{std::string(task_id), std::string(task_name), started_at, std::string(result),
                                          std::string(detail), retry_count, finished_at},
                                written.error());
        }
        return written;
    });
}

UnsavedRecords db_save_unsaved_records(Store& db) {
    return StoreAccess::locked_with_kept(db, [](sql::Connection& conn, auto& kept) {
        (void)write_unsaved_records(conn, kept);
        UnsavedRecords out{std::exchange(kept.records_written_late, 0), kept.records_dropped,
                           kept.unsaved_records.size(), kept.records_failure};
        if (out.kept == 0) kept.records_dropped = 0;
        return out;
    });
}

Result<std::vector<LogRow>> query_logs(Store& db, const std::optional<std::string>& task_id, std::uint32_t limit,
                                       std::uint32_t offset) {
    std::vector<LogRow> rows;
    auto read = db_for_each_log(db, task_id, limit, offset, [&](const LogRowView& row) { rows.push_back(LogRow(row)); });
    if (!read) return fail(read.error());
    return rows;
}

Status db_for_each_log(Store& db, const std::optional<std::string>& task_id, std::uint32_t limit,
                       std::uint32_t offset, const std::function<void(const LogRowView&)>& visit) {
    const std::int64_t lim = limit;
    const std::int64_t off = offset;
    return StoreAccess::locked(db, [&](sql::Connection& conn) {
        if (task_id) return visit_all(conn, kLogsOfTask, read_log_row, visit, *task_id, lim, off);
        return visit_all(conn, kLogsAll, read_log_row, visit, lim, off);
    });
}

Result<std::int64_t> db_clear_logs(Store& db, const std::optional<std::string>& task_id) {
    return StoreAccess::locked_with_kept(db, [&](sql::Connection& conn, auto& kept) -> Result<std::int64_t> {
        const Status deleted = task_id ? run_statement(conn, kClearLogsOfTask, *task_id) : run_statement(conn, kClearLogs);
        if (!deleted) return fail(deleted.error());
        // Records kept to be written later go too, or they would come back after the clearing.
        const auto kept_ones = std::erase_if(kept.unsaved_records, [&](const RunRecord& record) {
            return !task_id || record.task_id == *task_id;
        });
        return conn.changes() + static_cast<std::int64_t>(kept_ones);
    });
}

Status db_upsert_cond_state(Store& db, std::string_view task_id, std::optional<std::int64_t> since,
                            std::optional<std::int64_t> last_fired, const std::optional<std::string>& last_sig) {
    return execute(db, kUpsertCondState, task_id, since, last_fired, last_sig);
}

Result<CondState> db_get_cond_state(Store& db, std::string_view task_id) {
    auto row = StoreAccess::locked(
        db, [&](sql::Connection& conn) { return read_first<CondState>(conn, kGetCondState, read_cond_state, task_id); });
    if (!row) return fail(row.error());
    return row->value_or(CondState{});
}

}  // namespace tarvelin
