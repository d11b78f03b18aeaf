#include "watchdog/watchdog.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "util/split_args.hpp"
#include "actions/webhook.hpp"
#include "logging/logging.hpp"
#include "clock/format_ts.hpp"
#include "condition/find_process.hpp"
#include "platform/child_process.hpp"
#include "platform/file_info.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace tarvelin {
namespace {

constexpr std::string_view kAlertTitle = "[Tarvelin] 进程守护告警";
constexpr std::string_view kNotifyTitle = "砚铃 · 进程守护告警";

// What an entry starts: its program made absolute, so that the working folder of the new process
// does not change which program starts, and its arguments.
ChildSpec entry_program(const WatchdogSpec& spec) {
    const std::string path(trim_unicode_ws(spec.exePath));
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    ChildSpec child{ec ? path : absolute.string(), {}, std::nullopt, false};
    for (auto& arg : split_args(spec.args)) {
        if (!arg.empty()) child.args.push_back(std::move(arg));
    }
    if (!trim_unicode_ws(spec.workdir).empty()) child.workdir = spec.workdir;
    return child;
}

// Run records of the watchdog; one that cannot be written is kept by the store and written later.
void record(Store& db, const Task& task, std::string_view name, std::int64_t started, std::int64_t finished,
            bool success, const std::string& detail) {
    [[maybe_unused]] auto written =
        db_insert_log(db, task.id, name, started, success ? "success" : "fail", detail, 0, finished);
}

void record_at(Store& db, const Task& task, std::int64_t at, bool success, const std::string& detail) {
    record(db, task, task.name, at, at, success, detail);
}

// A record whose two times are two readings of the clock as it is written.
void record_now(Store& db, const Task& task, std::string_view name, bool success, const std::string& detail) {
    const std::int64_t started = unix_now(db.clock());
    record(db, task, name, started, unix_now(db.clock()), success, detail);
}

std::uint32_t change_misses(WatchdogState& state, const std::string& id, bool missed) {
    std::lock_guard lock(state.misses_lock);
    auto& count = state.misses[id];
    count = missed ? count + 1 : 0;
    return count;
}

bool cooling_down(WatchdogState& state, const std::string& id, std::int64_t now, std::uint32_t cooldown) {
    std::lock_guard lock(state.restart_lock);
    auto it = state.last_restart.find(id);
    return it != state.last_restart.end() && now - it->second < std::max<std::int64_t>(cooldown, 1);
}

void remember_restart(WatchdogState& state, const std::string& id, std::int64_t now) {
    std::lock_guard lock(state.restart_lock);
    state.last_restart[id] = now;
}

void remember_copy(WatchdogState& state, const std::string& id, std::optional<ProcessIdentity> copy) {
    std::lock_guard lock(state.restart_lock);
    if (copy) {
        state.started[id] = *copy;
    } else {
        state.started.erase(id);
    }
}

// The id of the copy this run remembers for the entry, while that very copy still runs.
std::optional<std::uint32_t> remembered_copy(WatchdogState& state, const std::string& id) {
    std::optional<ProcessIdentity> copy;
    {
        std::lock_guard lock(state.restart_lock);
        const auto it = state.started.find(id);
        if (it == state.started.end()) return std::nullopt;
        copy = it->second;
    }
    if (running_process(copy->pid) == copy) return copy->pid;
    remember_copy(state, id, std::nullopt);
    return std::nullopt;
}

bool same_file(const std::string& path, const std::string& other) {
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (path.empty() || ec) return false;
    return canonical == std::filesystem::weakly_canonical(other, ec) && !ec;
}

// Whether the process runs the entry's program with the entry's arguments: as its executable, or
// as the script its interpreter runs ("interpreter [options] script arguments"), by the test the
// name search makes of a script, so that a viewer of the script ("tail -f script") is not it.
bool runs_entry_program(std::uint32_t pid, const WatchdogSpec& spec) {
    if (trim_unicode_ws(spec.exePath).empty()) return false;
    const ChildSpec program = entry_program(spec);
    const std::vector<std::string> words = command_line(pid);
    const auto runs = [&](const std::string& file, std::size_t at) {
        return same_file(file, program.program) && std::ranges::equal(words | std::views::drop(at + 1), program.args);
    };
    if (words.empty()) return false;
    if (runs(executable_path(pid), 0)) return true;
    const std::size_t script = script_word(words);
    return script < words.size() && runs(words[script], script) && runs_script(pid, words.front(), words[script]);
}

// The copy of its program the entry started, while it runs, whatever its name: the one this run
// remembers, else the stored "lastPid" (the copy an earlier start of this program started or saw)
// when that process is the user's own and runs the entry's program, so that a reused id is not
// taken for it.
std::optional<std::uint32_t> entry_copy(WatchdogState& state, const std::string& id, const WatchdogSpec& spec) {
    if (const auto copy = remembered_copy(state, id)) return copy;
    if (!spec.lastPid) return std::nullopt;
    const auto process = running_process(*spec.lastPid);
    if (!process || !runs_as_this_user(process->pid) || !runs_entry_program(process->pid, spec)) return std::nullopt;
    remember_copy(state, id, process);
    return process->pid;
}

// The entry's process: one of the user's own by its name, else the copy it started. Another
// user's process of the name is not the entry's, or anyone could keep the program down.
std::optional<std::uint32_t> watched_process(WatchdogState& state, const std::string& id, const WatchdogSpec& spec) {
    if (const auto found = find_process(spec.processName, ProcessOwner::this_user)) return found->pid;
    return entry_copy(state, id, spec);
}

std::string give_up_alert(const Task& task, const WatchdogSpec& spec, std::int64_t now) {
    return "进程守护失败\n任务：" + task.name + "\n进程：" + spec.processName +
           "\n拉起次数：" + std::to_string(spec.restartCount) + "\n时间：" + format_ts(now) +
           "\n已停止守护，请人工介入。";
}

// How the blocking part of a check ended: its error, and the spec to give the entry up with.
struct Checked {
    Status status;
    std::optional<WatchdogSpec> give_up;
};

// Everything of one entry's check up to a give-up, on the blocking pool: the pause, the process
// lookup, the restart decision, the program's start and the store's writes.
Checked check_entry(WatchdogState& state, const Task& task, std::int64_t now) {
    WatchdogSpec spec = *task.watchdog;
    Store& db = *state.db;

    if (spec.pausedUntil) {
        if (now < *spec.pausedUntil) return {};
        spec.pausedUntil.reset();
        auto cleared = db_change_watchdog(db, task.id, [now](WatchdogSpec& stored) {
            if (stored.pausedUntil && *stored.pausedUntil <= now) stored.pausedUntil.reset();
        });
        if (!cleared) return {cleared, std::nullopt};
    }

    if (const auto found = watched_process(state, task.id, spec)) {
        const std::uint32_t pid = *found;
        change_misses(state, task.id, false);
        if (spec.lastPid == pid) return {};
        if (spec.lastPid) {
            record_at(db, task, now, true,
                      "检测到进程 " + spec.processName + " 新实例（PID " + std::to_string(pid) + "）");
        }
        return {db_change_watchdog(db, task.id, [pid](WatchdogSpec& stored) { stored.lastPid = pid; }), std::nullopt};
    }

    if (change_misses(state, task.id, true) < 2) return {};
    change_misses(state, task.id, false);
    if (cooling_down(state, task.id, now, spec.cooldownSec)) return {};
    if (spec.maxRestarts != 0 && spec.restartCount >= spec.maxRestarts) return {{}, std::move(spec)};
    if (spec.exePath.empty()) {
        record_at(db, task, now, false, "进程 " + spec.processName + " 消失，但未配置拉起路径，仅记录");
        return {};
    }
    auto started = restart_entry_program(spec);
    if (!started) {
        record_at(db, task, now, false, "进程 " + spec.processName + " 消失且拉起失败：" + started.error());
        return {{}, std::move(spec)};
    }
    const std::uint32_t pid = *started;
    remember_copy(state, task.id, running_process(pid));
    spec.restartCount += 1;
    spec.lastPid = pid;
    const std::uint32_t count = spec.restartCount;
    auto stored = db_change_watchdog(db, task.id, [count, pid](WatchdogSpec& entry) {
        entry.restartCount = count;
        entry.lastPid = pid;
    });
    if (!stored) return {stored, std::nullopt};
    remember_restart(state, task.id, now);
    record_at(db, task, now, true,
              "进程 " + spec.processName + " 异常退出，已自动拉起（PID " + std::to_string(pid) + "，第 " +
                  std::to_string(count) + "/" + std::to_string(spec.maxRestarts) + " 次）");
    return {};
}

}  // namespace

std::chrono::seconds watchdog_period(const Settings& settings) {
    return std::chrono::seconds(std::max<std::uint32_t>(settings.watchdog.intervalSec, 2));
}

asio::awaitable<void> watchdog_loop(std::shared_ptr<AppHandle> app, BlockingPool& blocking,
                                    std::shared_ptr<WatchdogState> state) {
    Clock& clock = state->db->clock();
    for (;;) {
        co_await clock.sleep_for(watchdog_period(settings_snapshot(*state->config)));
        co_await watchdog_round(state, blocking, app);
    }
}

asio::awaitable<void> watchdog_round(std::shared_ptr<WatchdogState> state, BlockingPool& blocking,
                                     std::shared_ptr<AppHandle> app) {
    if (settings_snapshot(*state->config).suspended) co_return;
    StoreHandle db = state->db;
    auto read = [db] { return db_watchdog_entries(*db); };
    auto entries = co_await run_blocking_result(blocking, std::move(read));
    if (!entries) {
        log_warn(kWatchdogTarget, "守护读取任务失败：" + entries.error());
        co_return;
    }
    for (auto& task : *entries) {
        // Named first: GCC 12 mishandles aggregate temporaries inside a co_await expression.
        auto check = check_watchdog_entry(state, blocking, app, std::move(task));
        auto checked = co_await std::move(check);
        if (!checked) log_warn(kWatchdogTarget, "守护检查异常：" + checked.error());
    }
}

asio::awaitable<Status> check_watchdog_entry(std::shared_ptr<WatchdogState> state, BlockingPool& blocking,
                                             std::shared_ptr<AppHandle> app, Task task) {
    if (!task.watchdog) co_return Status{};
    const std::int64_t now = unix_now(state->db->clock());
    auto look = [state, task, now] { return check_entry(*state, task, now); };
    auto checked = co_await run_blocking(blocking, std::move(look));
    if (!checked) co_return Status{};
    if (checked->give_up) {
        auto give_up = watchdog_give_up(state, blocking, app, std::move(task), std::move(*checked->give_up), now);
        co_await std::move(give_up);
    }
    co_return std::move(checked->status);
}

Result<std::uint32_t> restart_entry_program(const WatchdogSpec& spec) {
    const std::string path(trim_unicode_ws(spec.exePath));
    if (path.empty() || !file_info(path)) return fail("拉起程序不存在：" + path);
    return start_detached(entry_program(spec));
}

asio::awaitable<void> watchdog_give_up(std::shared_ptr<WatchdogState> state, BlockingPool& blocking,
                                       std::shared_ptr<AppHandle> app, Task task, WatchdogSpec spec,
                                       std::int64_t now) {
    StoreHandle db = state->db;
    auto switch_off = [db, task, spec, now] {
        record_at(*db, task, now, false,
                  "进程 " + spec.processName + " 重试耗尽（" + std::to_string(spec.restartCount) +
                      " 次拉起失败/达上限），停止守护");
        [[maybe_unused]] auto off = db_set_enabled(*db, task.id, false);
        [[maybe_unused]] auto status = db_set_last_run(*db, task.id, now, "fail");
    };
    co_await run_blocking(blocking, std::move(switch_off));

    const Settings settings = settings_snapshot(*state->config);
    if (settings.alert.enabled) {
        std::string title(kAlertTitle);
        std::string content = give_up_alert(task, spec, now);
        auto alert = send_alert(blocking, clock_of(db), settings.alert, std::move(title), std::move(content));
        const AlertResult sent = co_await std::move(alert);
        auto record_alert = [db, task, sent] { record_now(*db, task, task.name + "（告警）", sent.ok, sent.text); };
        co_await run_blocking(blocking, std::move(record_alert));
    }

    auto notify = [app, body = task.name + "：" + spec.processName + " 守护已停止"] {
        [[maybe_unused]] auto shown = app->notify(std::string(kNotifyTitle), body);
    };
    co_await run_blocking(blocking, std::move(notify));

    auto assist = [state, task, matrix = settings.matrix] {
        const auto found = detect_remote_assist(matrix.remoteAssistPath, state->remote_assist);
        if (!found.found) return;
        if (auto launched = launch_remote_assist(found.path, matrix.defaultTarget); !launched) {
            log_warn(kWatchdogTarget, "唤起远程协助失败：" + launched.error());
            return;
        }
        record_now(*state->db, task, task.name, true, "已自动唤起远程协助：" + found.path);
    };
    co_await run_blocking(blocking, std::move(assist));
}

}  // namespace tarvelin
