#include "app/setup.hpp"

#include <chrono>
#include <vector>

#include <asio/post.hpp>

#include "app/command_line.hpp"
#include "app/data_dir.hpp"
#include "app/page_commands.hpp"
#include "logging/logging.hpp"
#include "app/tray.hpp"
#include "config/config_store.hpp"
#include "platform/executable_path.hpp"
#include "scheduler/scheduler_loop.hpp"
#include "watchdog/self_watchdog.hpp"
#include "watchdog/watchdog.hpp"

namespace tarvelin {
namespace {

constexpr std::string_view kTarget = "tarvelin_lib";

void warn_restore(const std::string& error) { log_warn(kTarget, "启动恢复调度状态失败：" + error); }

// The tool waits for systemctl, so registering runs on the blocking pool and never delays the
// start. A path the tasks cannot carry (not UTF-8, for one) is refused with a warning.
void register_self_watchdog_at_start(AppShell& shell) {
    const auto exe = executable_path();
    if (!exe) return;
    shell.runtime().blocking().post([path = exe->string(), tool = shell.machine().schtasks] {
        if (auto registered = register_self_watchdog(path, true, tool); !registered)
            log_warn(kTarget, "自看门狗注册失败（不影响运行）：" + registered.error());
    });
}

// A start that the store stops. Started at logon or by the self-watchdog, nobody sees stderr: the
// log keeps the reason, and the desktop shows the line stderr gets.
Status refuse_start(AppShell& shell, const std::string& logged, std::string reason) {
    log_warn(kTarget, logged);
    const auto arguments = shell.arguments();
    if (has_argument(arguments, kArgMinimized) || has_argument(arguments, kArgSelfcheck)) {
        (void)shell.handle()->notify("砚铃 · 无法启动", std::string(kWillNotStart) + reason);
    }
    return fail(std::move(reason));
}

}  // namespace

void restore_schedules(Store& db, Instant now) {
    std::vector<NextRun> runs;
    auto listed = db_for_each_task(db, [&](const ListedTask& row) {
        if (row.task.enabled && row.type == "task") runs.push_back({row.task.id, next_run(row.task.trigger, now)});
    });
    if (!listed) return warn_restore(listed.error());
    // One transaction rather than a commit per task, so the start does not grow with the tasks.
    if (auto stored = db_set_next_runs(db, runs); !stored) warn_restore(stored.error());
}

void start_loops(AppShell& shell, const AppState& state) {
    auto env = program_action_env(shell);
    shell.runtime().spawn(scheduler_loop(state, env));
    shell.runtime().spawn(watchdog_loop(shell.handle(), env.blocking, std::make_shared<WatchdogState>(state.db, state.config)));
}

void sync_autostart(AppShell& shell, bool enabled) {
    asio::post(shell.runtime().io(), [entry = shell.autostart(), enabled] {
        (void)(enabled ? autostart_enable(entry) : autostart_disable(entry));
    });
}

Status setup_app(AppShell& shell) {
    const auto folder = shell.data_dir();
    keep_data_folder_private(folder);
    auto log = init_logging(folder);
    if (!log) return fail("the log in " + (folder / "logs").string() + " cannot be written: " + log.error());
    // The temporary folder may be emptied at the machine's next start: the user is to know why.
    if (!portable_base_dir() && !app_data_dir(user_folders()))
        log_warn(kTarget, "数据目录改用临时目录 " + folder.string() + "：" + std::string(kNoUserFolder));

    auto config = std::make_shared<ConfigStore>(folder / "settings.json", load_settings(folder));
    if (auto saved = save_settings(*config); !saved) log_warn(kTarget, "保存设置失败：" + saved.error());

    const auto path = (folder / "tarvelin.db").string();
    auto db = open_store(folder);
    if (!db) {
        return refuse_start(shell, "数据库 " + path + " 无法打开，程序结束：" + db.error(),
                            "the database " + path + " cannot be opened: " + db.error());
    }
    // A damaged table, or one task row that no longer reads, would leave the program running with
    // no task, failing every second.
    if (auto whole = db_check_whole(**db); !whole) {
        return refuse_start(shell, "数据库 " + path + " 已损坏，程序结束：" + whole.error(),
                            "the database " + path + " is damaged: " + whole.error());
    }

    restore_schedules(**db, (*db)->clock().now());

    auto state = std::make_shared<AppState>(AppState{*db, config, std::make_shared<const LogSink>(std::move(*log))});
    shell.manage(state);

    if (auto tray = build_tray(shell); !tray) return tray;
    show_main_window_at_start(shell);

    start_loops(shell, *state);

    if (settings_snapshot(*config).selfWatchdog) register_self_watchdog_at_start(shell);
    sync_autostart(shell, settings_snapshot(*config).autoStart);
    log_info(kTarget, "Tarvelin 启动完成");
    return {};
}

}  // namespace tarvelin
