#include "app/setup.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "app/recording_shell.hpp"
#include "app/tray.hpp"
#include "config/config_store.hpp"
#include "model/task_json.hpp"
#include "support/bounded_wait.hpp"
#include "support/damaged_page.hpp"
#include "support/raw_sql.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utc_day() {
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day day{now};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

TEST(Setup, FirstStartBuildsEverythingAndRewritesABadSettingsFile) {
    testing::TempDir dir;
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "settings.json") << R"({"autoStart": 5, "unknownKey": 1})";
    testing::RecordingShell shell(dir.path());

    ASSERT_TRUE(setup_app(shell));

    const auto settings = read(dir / "data" / "settings.json");
    EXPECT_NE(settings.find("\"autoStart\": true"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("unknownKey"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "data" / "tarvelin.db"));
    ASSERT_NE(shell.state(), nullptr);

    ASSERT_EQ(shell.ops.size(), 1u);  // startMinimized is on by default: the window stays hidden
    EXPECT_EQ(shell.ops[0], "tray tarvelin-tray 砚铃 Tarvelin");
    ASSERT_EQ(shell.tray_menu.size(), 6u);
    EXPECT_EQ(shell.tray_menu[0].label, "打开砚铃");
    EXPECT_EQ(shell.tray_menu[1].id, "");
    EXPECT_EQ(shell.tray_menu[5].id, "quit");

    // The data folder and the files with secrets are the owner's alone.
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "data" / "settings.json").permissions(), owner_rw);
    EXPECT_EQ(fs::status(dir / "data" / "tarvelin.db").permissions(), owner_rw);

    // selfWatchdog is on by default: both scheduled tasks are registered in the shell's tool, on
    // the blocking pool.
    const auto timer = shell.config_dir() / "systemd" / "user" / "tarvelin-self-watchdog-poll.timer";
    for (int i = 0; i < 500 && !fs::exists(timer); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(shell.config_dir() / "autostart" / "tarvelin-self-watchdog-logon.desktop"));
    EXPECT_TRUE(fs::exists(timer));

    // The logon entry follows autoStart, switched in the background.
    const auto entry = shell.autostart().file();
    for (int i = 0; i < 200 && !fs::exists(entry); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(entry));

    shell.state()->log->flush();
    const std::string log = read(dir / "data" / "logs" / ("tarvelin.log." + utc_day()));
    EXPECT_TRUE(log.ends_with("  INFO tarvelin_lib: Tarvelin 启动完成\n")) << log;
}

// The step's error names the database and carries the store's text; the log keeps it too (a start
// at logon has no one reading stderr).
TEST(Setup, AStoreThatCannotBeOpenedEndsTheStepNamingIt) {
    testing::TempDir dir;
    const auto db = dir / "data" / "tarvelin.db";
    fs::create_directories(db);  // a folder where the file should be
    testing::RecordingShell shell(dir.path());
    const auto result = setup_app(shell);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the database " + db.string() + " cannot be opened: unable to open database file");
    EXPECT_TRUE(shell.ops.empty()) << "no tray";
    EXPECT_TRUE(fs::exists(dir / "data" / "settings.json"));
    const auto log = read(dir / "data" / "logs" / ("tarvelin.log." + utc_day()));
    EXPECT_TRUE(log.ends_with(" WARN tarvelin_lib: 数据库 " + db.string() +
                              " 无法打开，程序结束：unable to open database file\n"))
        << log;
}

TEST(Setup, AFailedSelfWatchdogRegistrationIsLoggedAndTheStartGoesOn) {
    testing::TempDir dir;
    std::ofstream(dir / "config") << "a file where the configuration folder should be";
    testing::RecordingShell shell(dir.path());
    const auto result = setup_app(shell);
    ASSERT_TRUE(result) << result.error();
    // The registration runs on the blocking pool: its warning may follow the closing line.
    const std::string expected =
        " WARN tarvelin_lib: 自看门狗注册失败（不影响运行）：注册计划任务 Tarvelin Self Watchdog (Logon) 失败：";
    std::string log;
    EXPECT_TRUE(testing::eventually([&] {
        shell.state()->log->flush();
        log = read(dir / "data" / "logs" / ("tarvelin.log." + utc_day()));
        return log.find(expected) != std::string::npos;
    })) << log;
}

Task task(std::string id, bool enabled, Trigger trigger, std::optional<std::int64_t> next) {
    Task t;
    t.id = std::move(id);
    t.name = t.id;
    t.enabled = enabled;
    t.trigger = std::move(trigger);
    t.nextRunAt = next;
    t.action.kind = Action::Notify{"t", "m"};
    return t;
}

std::optional<std::int64_t> stored_next(Store& db, const std::string& id) { return (*load_task(db, id))->nextRunAt; }

// A damaged page of the tasks table, or a task row cut short, ends the step naming the database
// as damaged (and the row by its id, with the reader's message), in the log too; a start at logon
// or by the self-watchdog, whose stderr nobody reads, also shows the line as a desktop
// notification.
TEST(Setup, AStoreWithADamagedTablePageOrTaskRowEndsTheStepNamingItDamaged) {
    // Each damages the store in the data folder and answers the fault the step names.
    const std::function<std::string(const fs::path&)> damages[] = {
        [](const fs::path& data) {
            const auto page = testing::damage_page_header(data, "tasks");
            return "Page " + std::to_string(page) + ": btreeInitPage() returns error code 11";
        },
        [](const fs::path& data) {
            testing::RawSql raw(data);
            if (!raw.exec("UPDATE tasks SET task_json = substr(task_json, 1, 30) WHERE id = 'b'")) return std::string();
            return "task \"b\" does not read: " +
                   task_from_json(raw.texts("SELECT task_json FROM tasks WHERE id = 'b'")[0]).error();
        },
    };
    for (const auto& damage : damages) {
        for (const char* argument : {"", "--minimized", "--selfcheck"}) {
            SCOPED_TRACE(argument);
            testing::TempDir dir;
            const auto db = dir / "data" / "tarvelin.db";
            {
                auto store = open_store(dir / "data");
                ASSERT_TRUE(store) << store.error();
                ASSERT_TRUE(save_task(**store, task("a", true, {Trigger::Daily{"08:30"}}, 1), "task"));
                ASSERT_TRUE(save_task(**store, task("b", true, {Trigger::Daily{"08:30"}}, 1), "task"));
            }
            const std::string fault = damage(dir / "data");
            SCOPED_TRACE(fault);
            testing::RecordingShell shell(dir.path());
            if (*argument) shell.args.push_back(argument);

            const auto result = setup_app(shell);
            ASSERT_FALSE(result);
            const std::string why = "the database " + db.string() + " is damaged: " + fault;
            EXPECT_EQ(result.error(), why);
            EXPECT_TRUE(shell.ops.empty()) << "no tray";
            const auto log = read(dir / "data" / "logs" / ("tarvelin.log." + utc_day()));
            EXPECT_TRUE(log.ends_with(" WARN tarvelin_lib: 数据库 " + db.string() +
                                      " 已损坏，程序结束：" + fault + "\n"))
                << log;
            using Call = testing::RecordingApp::Call;
            const auto expected = *argument ? std::vector<Call>{{"notify", "砚铃 · 无法启动", "Tarvelin will not start: " + why}}
                                            : std::vector<Call>{};
            EXPECT_EQ(shell.app->calls(), expected);
        }
    }
}

TEST(Setup, RestoreRecomputesEnabledScheduledTasksOnly) {
    testing::TempDir dir;
    auto db = open_store(dir.path());
    ASSERT_TRUE(db);
    Store& store = **db;
    const std::int64_t past = 1'000'000;
    ASSERT_TRUE(save_task(store, task("daily", true, {Trigger::Daily{"08:30"}}, past), "task"));
    ASSERT_TRUE(save_task(store, task("off", false, {Trigger::Daily{"08:30"}}, past), "task"));
    ASSERT_TRUE(save_task(store, task("gone", true, {Trigger::Once{"2001-01-01 00:00"}}, past), "task"));
    auto guard = task("guard", true, {Trigger::Daily{"08:30"}}, past);
    ASSERT_TRUE(save_task(store, guard, "watchdog"));

    const auto now = std::chrono::system_clock::now();
    restore_schedules(store, now);

    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto daily = stored_next(store, "daily");
    ASSERT_TRUE(daily);
    EXPECT_GT(*daily, now_s);
    EXPECT_LE(*daily, now_s + 86400 + 3600);
    EXPECT_EQ(stored_next(store, "off"), past);
    EXPECT_EQ(stored_next(store, "gone"), std::nullopt);
    EXPECT_EQ(stored_next(store, "guard"), past);
}

TEST(Setup, ARowThatDoesNotReadChangesNothing) {
    testing::TempDir dir;
    auto db = open_store(dir.path());
    ASSERT_TRUE(db);
    Store& store = **db;
    ASSERT_TRUE(save_task(store, task("a", true, {Trigger::Daily{"08:30"}}, 5), "task"));
    ASSERT_TRUE(save_task(store, task("b", true, {Trigger::Daily{"08:30"}}, 5), "task"));
    ASSERT_TRUE(testing::RawSql(dir.path()).exec("UPDATE tasks SET task_json = '{' WHERE id = 'b'"));
    restore_schedules(store, std::chrono::system_clock::now());
    EXPECT_EQ(stored_next(store, "a"), 5);
}

}  // namespace
}  // namespace tarvelin
