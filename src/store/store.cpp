#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "model/task_json.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr int kBusyTimeoutMs = 5000;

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
// The task's own columns come first in both reads, so one row reader serves them.
constexpr std::string_view kLoadTask =
    "SELECT task_json, enabled, next_run_at, last_run_at, last_status FROM tasks WHERE id = ?1";
constexpr std::string_view kListTasks =
    "SELECT task_json, enabled, next_run_at, last_run_at, last_status, type FROM tasks ORDER BY created_at, id";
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
    auto stmt = conn.prepare(text);
    if (!stmt) return stmt;
    if (auto bound = bind_all(*stmt, args...); !bound) return fail(bound.error());
    return stmt;
}

// One statement that returns no rows of interest.
template <class... Args>
Status execute(Store& db, std::string_view text, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Status {
        auto stmt = prepare_bound(conn, text, args...);
        if (!stmt) return fail(stmt.error());
        return stmt->run();
    });
}

// One query; read_row turns the current row into a value or fails the whole call.
template <class Row, class ReadRow, class... Args>
Result<std::vector<Row>> query(Store& db, std::string_view text, ReadRow read_row, const Args&... args) {
    return db.with_connection([&](sql::Connection& conn) -> Result<std::vector<Row>> {
        auto stmt = prepare_bound(conn, text, args...);
        if (!stmt) return fail(stmt.error());
        std::vector<Row> rows;
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(more.error());
            if (!*more) return rows;
            auto row = read_row(*stmt);
            if (!row) return fail(row.error());
            rows.push_back(std::move(*row));
        }
    });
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

Result<LogRow> read_log_row(const sql::Statement& row) {
    LogRow out;
    ColumnReader read;
    read(out.id, row.int64(0));
    read(out.taskId, row.text(1));
    read(out.taskName, row.text(2));
    read(out.startedAt, row.int64(3));
    read(out.finishedAt, row.optional_int64(4));
    read(out.durationMs, row.optional_int64(5));
    read(out.result, row.text(6));
    read(out.detail, row.text(7));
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

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Task JSON holds backup passwords: the database is made readable by its owner only before
// SQLite opens it (its -wal and -shm files take the database's mode when SQLite creates them).
void keep_owner_only(const std::filesystem::path& file) {
    if (file.native().find('\0') != std::string::npos) return;  // refused by the open itself
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), 0600);
}

}  // namespace

Result<sql::Connection> open_database(const std::filesystem::path& file) {
    if (const auto folder = file.parent_path(); !folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(os_error_text(ec));
    }
    keep_owner_only(file);
    auto conn = sql::Connection::open(file);
    if (!conn) return conn;
    if (auto set = conn->set_busy_timeout(kBusyTimeoutMs); !set) return fail(set.error());
    if (auto wal = conn->execute_batch("PRAGMA journal_mode = WAL"); !wal) return fail(wal.error());
    if (auto sync = conn->execute_batch("PRAGMA synchronous = NORMAL"); !sync) return fail(sync.error());
    if (auto schema = conn->execute_batch(kSchema); !schema) return fail(schema.error());
    return conn;
}

Result<StoreHandle> open_store(const std::filesystem::path& data_dir) {
    auto conn = open_database(data_dir / "tarvelin.db");
    if (!conn) return fail(conn.error());
    return std::make_shared<Store>(std::move(*conn));
}

Result<std::optional<Task>> load_task(Store& db, std::string_view id) {
    auto rows = query<Task>(db, kLoadTask, read_task, id);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return std::optional<Task>{};
    return std::optional<Task>{std::move(rows->front())};
}

Result<std::vector<ListedTask>> db_list_tasks(Store& db) {
    return query<ListedTask>(db, kListTasks, [](const sql::Statement& row) -> Result<ListedTask> {
        auto task = read_task(row);
        if (!task) return fail(task.error());
        ListedTask out{std::move(*task), {}};
        ColumnReader read;
        read(out.type, row.text(5));
        if (read.error()) return *read.error();
        return out;
    });
}

Status save_task(Store& db, const Task& task, std::string_view row_type) {
    const std::string json = task_serialize(task);
    return execute(db, kSaveTask, task.id, task.name, std::int64_t{task.enabled ? 1 : 0}, row_type, json,
                   task.nextRunAt, task.lastRunAt, task.lastStatus, task.createdAt, task.updatedAt);
}

Status db_set_enabled(Store& db, std::string_view id, bool enabled) {
    return execute(db, kSetEnabled, id, std::int64_t{enabled ? 1 : 0}, unix_now());
}

Status db_set_next_run(Store& db, std::string_view id, std::optional<std::int64_t> next_run) {
    return execute(db, kSetNextRun, id, next_run);
}

Status db_set_last_run(Store& db, std::string_view id, std::int64_t time, std::string_view status) {
    return execute(db, kSetLastRun, id, time, status);
}

Result<bool> db_get_status(Store& db, std::string_view id) {
    return db.with_connection([&](sql::Connection& conn) -> Result<bool> {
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

Status db_update_task_json(Store& db, const Task& task, const std::optional<WatchdogSpec>& watchdog) {
    Task copy = task;
    copy.watchdog = watchdog;
    const std::string json = task_serialize(copy);
    return execute(db, kUpdateTaskJson, task.id, json);
}

Status db_insert_log(Store& db, std::string_view task_id, std::string_view task_name, std::int64_t started_at,
                     std::string_view result, std::string_view detail, std::uint32_t retry_count,
                     std::int64_t finished_at) {
    return execute(db, kInsertLog, task_id, task_name, started_at, finished_at, duration_ms(started_at, finished_at),
                   result, detail, std::int64_t{retry_count});
}

Result<std::vector<LogRow>> query_logs(Store& db, const std::optional<std::string>& task_id, std::uint32_t limit,
                                       std::uint32_t offset) {
    const std::int64_t lim = limit;
    const std::int64_t off = offset;
    if (task_id) return query<LogRow>(db, kLogsOfTask, read_log_row, *task_id, lim, off);
    return query<LogRow>(db, kLogsAll, read_log_row, lim, off);
}

Status db_upsert_cond_state(Store& db, std::string_view task_id, std::optional<std::int64_t> since,
                            std::optional<std::int64_t> last_fired, const std::optional<std::string>& last_sig) {
    return execute(db, kUpsertCondState, task_id, since, last_fired, last_sig);
}

Result<CondState> db_get_cond_state(Store& db, std::string_view task_id) {
    auto rows = query<CondState>(db, kGetCondState, read_cond_state, task_id);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return CondState{};
    return std::move(rows->front());
}

}  // namespace tarvelin
