// The real program, end to end: the `tarvelin` binary under a private Xvfb server with a fresh
// home, driven through its page inside the real WebKitGTK window. The test reaches the page, the
// file dialog, the tray menu and the window through the control socket that the program opens
// only when TARVELIN_TEST_CONTROL names one. The program runs in a network namespace of its own,
// so its machine-wide single-instance name meets no other program running here; `systemctl` is a
// recording stand-in on the PATH, so no unit of the machine's user manager is touched.
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One line of JSON out, one line back, each bounded by 60 s.
class Control {
public:
    explicit Control(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The answer's "ok" value, or the "err" text as a failure.
    std::optional<json> ask(const json& request, std::string* error = nullptr) {
        const std::string line = request.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return fail(error, "send");
        std::string answer;
        while (answer.empty() || answer.back() != '\n') {
            pollfd p{fd_, POLLIN, 0};
            char buffer[4096];
            if (::poll(&p, 1, 60000) != 1) return fail(error, "no answer within 60 s");
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return fail(error, "the program closed the control socket");
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        auto reply = json::parse(answer);
        if (reply.contains("err")) return fail(error, reply["err"].get<std::string>());
        return reply["ok"];
    }

    // Runs `body` as an async function in the page.
    std::optional<json> eval(const std::string& body, std::string* error = nullptr) {
        return ask({{"op", "eval"}, {"script", body}}, error);
    }

    // A page command through the bridge, as the page calls it.
    std::optional<json> invoke(const std::string& command, const json& args, std::string* error = nullptr) {
        return eval("return await window.__TARVELIN__.invoke(" + json(command).dump() + ", " + args.dump() + ");",
                    error);
    }

private:
    static std::optional<json> fail(std::string* error, std::string text) {
        if (error) *error = std::move(text);
        return std::nullopt;
    }
    int fd_ = -1;
};

using testing::exit_code;
using testing::running;
using testing::start;

json window_state(Control& control) { return control.ask({{"op", "window"}}).value_or(json()); }

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Whatever the test started is ended when it leaves, on every path.
struct Cleanup {
    std::set<pid_t> children;  // not yet reaped
    fs::path sleeper;
    ~Cleanup() {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (pid_t pid : running(sleeper)) ::kill(pid, SIGKILL);
    }
};

TEST(Program, DoesTheWholeJobThroughItsPage) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    testing::Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could be started";
    testing::TempDir dir;
    const auto root = dir.path();
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "systemctl") << "#!/bin/sh\necho \"$@\" >> \"" << (root / "systemctl.calls").string()
                                                << "\"\n";
    fs::permissions(root / "bin" / "systemctl", fs::perms::owner_all);
    auto environment = testing::user_environment(root, x.display());
    environment.push_back("PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
    environment.push_back("TARVELIN_TEST_CONTROL=" + (root / "control.sock").string());
    const auto out = root / "program.out";
    const auto data = root / "share" / "com.qelv.tarvelin";
    Cleanup cleanup;
    cleanup.sleeper = root / "bin" / ("tvsleep" + std::to_string(::getpid()));
    fs::copy_file("/bin/sleep", cleanup.sleeper);

    const pid_t program = start({}, environment, out);
    cleanup.children.insert(program);
    std::optional<Control> control;
    ASSERT_TRUE(testing::wait_until([&] {
        control.emplace(root / "control.sock");
        return control->connected();
    })) << testing::read_file(out);
    const auto log = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(data / "logs", ec)) all += testing::read_file(file.path());
        return all;
    };
    ASSERT_TRUE(testing::wait_until([&] { return log().find("Tarvelin 启动完成") != std::string::npos; })) << log();

    {
        SCOPED_TRACE("start: no tray host, so the hidden start of the default settings shows the window");
        EXPECT_NE(log().find("INFO tarvelin_lib: 没有系统托盘可显示图标，窗口照常显示（忽略隐藏启动）"), std::string::npos);
        EXPECT_EQ(window_state(*control), json::parse(R"({"visible": true, "page": true})"));
        ASSERT_TRUE(testing::wait_until([&] {
            auto ready = control->eval(
                "return document.readyState === 'complete' && !!window.webkit.messageHandlers.tarvelin"
                " && !!window.__TARVELIN__;");
            return ready && *ready == true;
        }));
    }
    {
        SCOPED_TRACE("data folder, private files, web view profile, logon entry and self-watchdog units");
        EXPECT_EQ(mode_of(data), fs::perms::owner_all);
        for (const char* name : {"settings.json", "tarvelin.db"})
            EXPECT_EQ(mode_of(data / name), fs::perms::owner_read | fs::perms::owner_write) << name;
        EXPECT_TRUE(fs::is_directory(data / "webview"));
        EXPECT_FALSE(fs::exists(root / "share" / "tarvelin"));
        EXPECT_FALSE(fs::exists(root / "cache" / "tarvelin"));
        EXPECT_NE(testing::read_file(root / "config" / "autostart" / "tarvelin.desktop").find(" --minimized\n"),
                  std::string::npos);
        const auto units = root / "config" / "systemd" / "user";
        EXPECT_TRUE(testing::wait_until(  // registered on the blocking pool
            [&] { return fs::is_symlink(units / "timers.target.wants" / "tarvelin-self-watchdog-poll.timer"); }));
        EXPECT_NE(testing::read_file(root / "config" / "autostart" / "tarvelin-self-watchdog-logon.desktop")
                      .find(" \"--selfcheck\"\n"),
                  std::string::npos);
        EXPECT_NE(testing::read_file(root / "systemctl.calls").find("--user daemon-reload"), std::string::npos);
        EXPECT_EQ(*control->invoke("watchdog_self_status", json::object()), true);
    }

    ASSERT_TRUE(control->eval("window.__seen = []; await window.__TARVELIN__.listen('tasks-changed', "
                              "(e) => window.__seen.push(e.event)); return true;"));
    std::int64_t due = 0;
    {
        SCOPED_TRACE("an interval task is saved, listed with its summaries, and runs on time");
        const json task = {{"id", "e2e-interval"},
                           {"name", "间隔任务"},
                           {"enabled", true},
                           {"trigger", {{"kind", "interval"}, {"seconds", 3}}},
                           {"action", {{"kind", "program"}, {"path", "/bin/true"}}}};
        std::string error;
        auto saved = control->invoke("task_save", {{"task", task}, {"kind", "task"}}, &error);
        ASSERT_TRUE(saved) << error;
        ASSERT_TRUE((*saved)["nextRunAt"].is_number_integer()) << saved->dump();
        due = (*saved)["nextRunAt"].get<std::int64_t>();

        auto rows = control->invoke("task_list", json::object());
        ASSERT_TRUE(rows && rows->size() == 1) << (rows ? rows->dump() : "");
        const auto& row = (*rows)[0];
        EXPECT_EQ(row["id"], "e2e-interval");
        EXPECT_EQ(row["kind"], "task");
        EXPECT_EQ(row["triggerSummary"], "每 3 秒");
        EXPECT_EQ(row["actionSummary"], "运行 true");

        std::optional<json> records;
        ASSERT_TRUE(testing::wait_until([&] {
            records = control->invoke("log_query", {{"taskId", "e2e-interval"}});
            return records && !records->empty();
        }));
        const auto& first = records->back();  // the newest come first
        EXPECT_EQ(first["result"], "success") << first.dump();
        EXPECT_EQ(first["taskName"], "间隔任务");
        EXPECT_LE(std::abs(first["startedAt"].get<std::int64_t>() - due), 2) << first.dump() << " due " << due;
        EXPECT_TRUE(testing::wait_until([&] {
            auto seen = control->eval("return window.__seen.includes('tasks-changed');");
            return seen && *seen == true;
        }, 30s));
    }
    {
        SCOPED_TRACE("the log is exported to CSV at the path chosen in the save dialog");
        ASSERT_TRUE(control->eval(
            "window.__export = window.__TARVELIN__.invoke('plugin:dialog|save', {options: {title: '导出日志', "
            "defaultPath: 'tarvelin-logs.csv', filters: [{name: 'CSV', extensions: ['csv']}]}})"
            ".then((path) => path && window.__TARVELIN__.invoke('log_export', {taskId: null, path, format: 'csv'})"
            ".then((count) => ({path, count}))); return true;"));
        const auto csv = root / "exported.csv";
        ASSERT_TRUE(
            testing::wait_until([&] { return control->ask({{"op", "dialog"}, {"path", csv.string()}}).has_value(); }));
        auto exported = control->eval("return await window.__export;");
        ASSERT_TRUE(exported);
        EXPECT_EQ((*exported)["path"], csv.string());
        EXPECT_GE((*exported)["count"].get<int>(), 1);
        const auto text = testing::read_file(csv);
        EXPECT_EQ(text.rfind("时间,任务,结果,耗时(ms),重试,详情\n", 0), 0u) << text;
        EXPECT_NE(text.find("间隔任务"), std::string::npos);
    }
    {
        SCOPED_TRACE("a setting is changed and read back from settings.json");
        const json watchdog = {{"intervalSec", 2}, {"cooldownSec", 1}, {"maxRestarts", 5}};
        auto stored = control->invoke("settings_set", {{"patch", {{"watchdog", watchdog}}}});
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)["watchdog"], watchdog);
        EXPECT_EQ(json::parse(testing::read_file(data / "settings.json"))["watchdog"], watchdog);
        EXPECT_EQ(mode_of(data / "settings.json"), fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        SCOPED_TRACE("a watchdog entry starts its program again after it is killed");
        const auto name = cleanup.sleeper.filename().string();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(cleanup.sleeper.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        cleanup.children.insert(child);
        const json guard = {{"id", "e2e-guard"},
                            {"name", "守护"},
                            {"enabled", true},
                            {"trigger", {{"kind", "interval"}, {"seconds", 3600}}},
                            {"action", {{"kind", "program"}, {"path", cleanup.sleeper.string()}}},
                            {"watchdog",
                             {{"processName", name}, {"exePath", cleanup.sleeper.string()}, {"args", "600"},
                              {"workdir", ""}, {"maxRestarts", 5}, {"cooldownSec", 1}}}};
        ASSERT_TRUE(control->invoke("task_save", {{"task", guard}, {"kind", "watchdog"}}));
        // The watchdog has seen the child once it records its pid.
        ASSERT_TRUE(testing::wait_until([&] {
            auto rows = control->invoke("task_list", json::object());
            if (!rows) return false;
            for (const auto& row : *rows)
                if (row["id"] == "e2e-guard" && row["watchdog"]["lastPid"] == child) return true;
            return false;
        }));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        cleanup.children.erase(child);
        std::optional<json> records;
        ASSERT_TRUE(testing::wait_until([&] {
            records = control->invoke("log_query", {{"taskId", "e2e-guard"}});
            return records && !records->empty() &&
                   (*records)[0]["detail"].get<std::string>().find("已自动拉起") != std::string::npos;
        })) << (records ? records->dump() : "");
        const auto restarted = running(cleanup.sleeper);
        EXPECT_EQ(restarted.size(), 1u);
        EXPECT_FALSE(restarted.contains(child));
        ASSERT_TRUE(control->invoke("task_delete", {{"id", "e2e-guard"}}));
    }
    {
        SCOPED_TRACE("pause from the tray menu");
        ASSERT_TRUE(control->eval("window.__seen = []; return true;"));
        ASSERT_TRUE(control->ask({{"op", "menu"}, {"id", "pause"}}));
        EXPECT_TRUE(testing::wait_until([&] {
            const auto settings = json::parse(testing::read_file(data / "settings.json"), nullptr, false);
            return settings.is_object() && settings.value("suspended", false);
        }));
        EXPECT_TRUE(testing::wait_until([&] {
            auto seen = control->eval("return window.__seen.includes('tasks-changed');");
            return seen && *seen == true;
        }));
    }
    {
        SCOPED_TRACE("closing hides the window; the hidden window lets its page go; a later start shows it again");
        ASSERT_TRUE(control->ask({{"op", "close"}}));
        EXPECT_TRUE(testing::wait_until(
            [&] { return window_state(*control) == json::parse(R"({"visible": false, "page": false})"); }));
        EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program keeps running";

        EXPECT_EQ(exit_code(start({"--selfcheck"}, environment, out)), 0);
        EXPECT_EQ(window_state(*control)["visible"], false) << "a self-check shows nothing";
        EXPECT_EQ(exit_code(start({}, environment, out)), 0);
        EXPECT_TRUE(testing::wait_until(
            [&] { return window_state(*control) == json::parse(R"({"visible": true, "page": true})"); }));
        EXPECT_TRUE(testing::wait_until([&] {
            auto rows = control->invoke("task_list", json::object());
            return rows && rows->size() == 1;
        })) << "the page is back and answers";
    }
    {
        SCOPED_TRACE("the tray's quit item ends the program with exit code 0");
        ASSERT_TRUE(control->ask({{"op", "menu"}, {"id", "quit"}}));
        EXPECT_EQ(exit_code(program), 0) << testing::read_file(out);
        cleanup.children.erase(program);
    }
}

}  // namespace
}  // namespace tarvelin
