#pragma once
// The SQLite store of tasks, run records and condition state: one connection behind one mutex,
// shared by the setup step, the loops and the page's commands. Each operation runs exactly one
// statement and holds the mutex only for it; no operation retries or logs.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/task.hpp"
#include "store/log_row.hpp"
#include "store/sqlite.hpp"
#include "util/result.hpp"

namespace tarvelin {

class Store {
public:
    explicit Store(sql::Connection connection) : connection_(std::move(connection)) {}

    // Runs fn(connection) under the mutex; for the statements their owners run directly
    // (due query, deletes). A failed fn leaves the mutex usable.
    template <class F>
    auto with_connection(F&& fn) {
        std::lock_guard lock(mutex_);
        return fn(connection_);
    }

private:
    std::mutex mutex_;
    sql::Connection connection_;
};

// The `db` member of the application state: lives until the process ends.
using StoreHandle = std::shared_ptr<Store>;

// A stored task with its row type ("task" or "watchdog").
struct ListedTask {
    Task task;
    std::string type;
};

// The remembered state of one condition trigger; all none when the task has no row.
struct CondState {
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> last_fired;
    std::optional<std::string> last_sig;
    bool operator==(const CondState&) const = default;
};

// Creates the parent folder, opens the file, sets the busy timeout, WAL and NORMAL, and runs
// the schema batch. Errors: the file system's or SQLite's text.
Result<sql::Connection> open_database(const std::filesystem::path& file);
// open_database on "tarvelin.db" in the data folder, behind the mutex.
Result<StoreHandle> open_store(const std::filesystem::path& data_dir);

// The four columns enabled, next_run_at, last_run_at and last_status overwrite the task's fields.
Result<std::optional<Task>> load_task(Store& db, std::string_view id);
Result<std::vector<ListedTask>> db_list_tasks(Store& db);

Status save_task(Store& db, const Task& task, std::string_view row_type);
Status db_set_enabled(Store& db, std::string_view id, bool enabled);
Status db_set_next_run(Store& db, std::string_view id, std::optional<std::int64_t> next_run);
// Also clears next_run_at.
Status db_set_last_run(Store& db, std::string_view id, std::int64_t time, std::string_view status);
// Whether the task counts as a met prerequisite; "Query returned no rows" for an unknown id.
Result<bool> db_get_status(Store& db, std::string_view id);
// Rewrites task_json alone, with the watchdog part replaced.
Status db_update_task_json(Store& db, const Task& task, const std::optional<WatchdogSpec>& watchdog);

Status db_insert_log(Store& db, std::string_view task_id, std::string_view task_name, std::int64_t started_at,
                     std::string_view result, std::string_view detail, std::uint32_t retry_count,
                     std::int64_t finished_at);
// Newest first; all tasks when task_id is none.
Result<std::vector<LogRow>> query_logs(Store& db, const std::optional<std::string>& task_id, std::uint32_t limit,
                                       std::uint32_t offset);

Status db_upsert_cond_state(Store& db, std::string_view task_id, std::optional<std::int64_t> since,
                            std::optional<std::int64_t> last_fired, const std::optional<std::string>& last_sig);
Result<CondState> db_get_cond_state(Store& db, std::string_view task_id);

}  // namespace tarvelin
