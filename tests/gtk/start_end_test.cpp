// The real program's ends that no one asked for, under a private Xvfb server with a fresh home:
// a start whose log or database cannot be set up, and a display that goes away under a running
// program. Each says why (on stderr, and in the log where one is open) and ends with status 1,
// never by a signal. The program runs in a network namespace of its own, like the other desktop
// tests.
#include <sched.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "gtk/desktop_session.hpp"
#include "model/task_json.hpp"
#include "store/store.hpp"
#include "support/damaged_page.hpp"
#include "support/raw_sql.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of the daily log files of the UTC days around now (a start may cross midnight).
std::vector<std::string> log_names_about_now() {
    std::vector<std::string> names;
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    for (const auto day : {today, today + std::chrono::days(1)}) {
        const std::chrono::year_month_day date{day};
        char text[32];
        std::snprintf(text, sizeof text, "tarvelin.log.%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        names.emplace_back(text);
    }
    return names;
}

struct StartEnd : ::testing::Test {
    std::optional<testing::Xvfb> x;
    testing::TempDir dir;
    std::vector<std::string> environment;
    fs::path data = dir / "share" / "com.qelv.tarvelin";
    fs::path out = dir / "program.out";

    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
        x.emplace();
        if (x->display().empty()) GTEST_SKIP() << "no X server could be started";
        environment = testing::user_environment(dir.path(), x->display());
        // A recording stand-in: no unit of the machine's user manager is touched.
        fs::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / "systemctl") << "#!/bin/sh\nexit 0\n";
        fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
        environment.push_back("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin");
    }
};

// Root writes wherever it likes, so the store is made unusable in ways that stop root too: a folder
// where the file belongs, a file that is no database, or one whose tasks table has a damaged page.
// (A full disk fails the same step.)
TEST_F(StartEnd, AStartThatCannotSetUpItsLogOrStoreSaysWhyAndEndsWithStatusOne) {
    const auto db = data / "tarvelin.db";
    // The tasks table is the first the schema makes: its first page is the file's second.
    const auto damage_tasks = [&] {
        ASSERT_TRUE(open_store(data));
        ASSERT_EQ(testing::damage_page_header(data, "tasks"), 2);
    };
    const std::string fault = "Page 2: btreeInitPage() returns error code 11";
    // A task row whose text is cut short, in whole pages.
    Task row;
    row.id = row.name = "cut";
    const auto cut_row = [&] {
        auto store = open_store(data);
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(save_task(**store, row, "task"));
        ASSERT_TRUE(testing::RawSql(data).exec("UPDATE tasks SET task_json = substr(task_json, 1, 20)"));
    };
    const std::string cut = "task \"cut\" does not read: " + task_from_json(task_serialize(row).substr(0, 20)).error();
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string said;  // on stderr
        std::string logged;  // in the log, when one was opened
        std::vector<std::string> args = {};
    } cases[] = {
        {"the database a folder", [&] { fs::create_directories(db); },
         "Tarvelin will not start: the database " + db.string() + " cannot be opened: unable to open database file",
         " WARN tarvelin_lib: 数据库 " + db.string() + " 无法打开，程序结束：unable to open database file"},
        {"the database damaged", [&] { std::ofstream(db) << std::string(8192, 'x'); },
         "Tarvelin will not start: the database " + db.string() + " cannot be opened: file is not a database",
         " WARN tarvelin_lib: 数据库 " + db.string() + " 无法打开，程序结束：file is not a database"},
        {"a page of the tasks damaged", damage_tasks,
         "Tarvelin will not start: the database " + db.string() + " is damaged: " + fault,
         " WARN tarvelin_lib: 数据库 " + db.string() + " 已损坏，程序结束：" + fault},
        {"a task row cut short", cut_row, "Tarvelin will not start: the database " + db.string() + " is damaged: " + cut,
         " WARN tarvelin_lib: 数据库 " + db.string() + " 已损坏，程序结束：" + cut},
        // At logon: the same end, though the desktop has no notification service to show it.
        {"a page of the tasks damaged, at logon", damage_tasks,
         "Tarvelin will not start: the database " + db.string() + " is damaged: " + fault,
         " WARN tarvelin_lib: 数据库 " + db.string() + " 已损坏，程序结束：" + fault,
         {"--minimized"}},
        {"the day's log file a folder", [&] {
             for (const auto& name : log_names_about_now()) fs::create_directories(data / "logs" / name);
         },
         "Tarvelin will not start: the log in " + (data / "logs").string() +
             " cannot be written: Is a directory (os error 21)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        c.make();
        fs::remove(out);
        const auto ending = testing::ending_of(testing::start(c.args, environment, out));
        EXPECT_TRUE(ending.exited) << "signal " << ending.signal;
        EXPECT_EQ(ending.code, 1);
        EXPECT_EQ(testing::read_file(out), c.said + "\n");
        if (!c.logged.empty()) {
            EXPECT_NE(testing::read_logs(data).find(c.logged), std::string::npos) << testing::read_logs(data);
        }
    }
}

// The X server goes (killed, as when it crashes) while the program runs hidden: the log names the
// display before the program ends, and so does stderr.
TEST_F(StartEnd, ADisplayThatGoesAwayIsNamedInTheLogBeforeTheEnd) {
    const pid_t program = testing::start({"--minimized"}, environment, out);
    ASSERT_TRUE(testing::wait_until(
        [&] { return testing::read_logs(data).find("Tarvelin 启动完成") != std::string::npos; }, 30s))
        << testing::read_file(out);
    const std::string display = x->display();
    x->stop(SIGKILL);
    const auto ending = testing::ending_of(program);
    EXPECT_TRUE(ending.exited) << "signal " << ending.signal;
    EXPECT_EQ(ending.code, 1);
    EXPECT_NE(testing::read_logs(data).find(" WARN tarvelin_lib: 与显示 " + display + " 的连接已断开，程序结束\n"),
              std::string::npos)
        << testing::read_logs(data);
    EXPECT_NE(testing::read_file(out).find("Tarvelin ends: the connection to the display " + display + " is lost\n"),
              std::string::npos)
        << testing::read_file(out);
}

// The session ends while run records are kept because the database takes none (refused here as a
// full disk refuses them), by its display going or by a signal to the program: before the end the
// log says how many could not be kept.
TEST_F(StartEnd, RecordsKeptWhenTheSessionEndsAreCountedInTheLog) {
    struct Case {
        const char* how;
        std::function<void(StartEnd&, pid_t)> end;
        int code;
    };
    const Case cases[] = {
        {"SIGTERM", [](StartEnd&, pid_t program) { ::kill(program, SIGTERM); }, 0},
        {"SIGHUP", [](StartEnd&, pid_t program) { ::kill(program, SIGHUP); }, 0},
        // Last: the display does not come back.
        {"the display goes", [](StartEnd& t, pid_t) { t.x->stop(SIGKILL); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        testing::TempDir round;
        environment = testing::user_environment(round.path(), x->display());
        environment.push_back("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin");
        const fs::path data = round / "share" / "com.qelv.tarvelin";
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        {
            auto store = open_store(data);
            ASSERT_TRUE(store) << store.error();
            Task every_second;
            every_second.id = every_second.name = "every-second";
            every_second.enabled = true;
            every_second.trigger = Trigger{Trigger::Interval{1}};
            every_second.action = Action{Action::Notify{"t", "m"}};
            ASSERT_TRUE(save_task(**store, every_second, "task"));
        }
        ASSERT_TRUE(testing::RawSql(data).exec(
            "CREATE TRIGGER full BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
        const pid_t program = testing::start({"--minimized"}, environment, out);
        ASSERT_TRUE(testing::wait_until(
            [&] { return testing::read_logs(data).find("运行记录未能保存，稍后补存") != std::string::npos; }, 30s))
            << testing::read_logs(data) << testing::read_file(out);
        c.end(*this, program);
        const auto ending = testing::ending_of(program);
        EXPECT_TRUE(ending.exited) << "signal " << ending.signal;
        EXPECT_EQ(ending.code, c.code);
        const auto logs = testing::read_logs(data);
        const std::string lost = " WARN tarvelin_lib::scheduler: 程序结束，";
        const auto at = logs.find(lost);
        ASSERT_NE(at, std::string::npos) << logs;
        EXPECT_NE(logs.find(" 条运行记录未能保存：database or disk is full\n", at), std::string::npos) << logs;
        EXPECT_GT(std::stoi(logs.substr(at + lost.size())), 0) << logs;
    }
}

}  // namespace
}  // namespace tarvelin
