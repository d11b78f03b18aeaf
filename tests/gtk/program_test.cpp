// The real program, end to end: the test program (the product's own entry with a control channel
// for tests) under a private Xvfb server with a fresh home, driven through its page inside the
// real WebKitGTK window. The channel listens in a folder of the test's own, closed to others. The
// program runs in a network namespace of its own, so its machine-wide single-instance name meets
// no other program running here; `systemctl` is a recording stand-in on the PATH, so no unit of
// the machine's user manager is touched.
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk/desktop_session.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros clash with the names above.
#include "gtk/file_drop.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// From the start to a page that answers; the program starts WebKit's processes on the way.
constexpr auto kStartLimit = 30s;
// Anything the program does at the test's request.
constexpr auto kStepLimit = 10s;
// A laptop's screen: the window and every dialog must fit.
constexpr const char* kScreen = "1280x800x24";
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// An enabled task that runs /bin/true every `seconds`.
json true_every(const std::string& id, const std::string& name, int seconds) {
    return {{"id", id},
            {"name", name},
            {"enabled", true},
            {"trigger", {{"kind", "interval"}, {"seconds", seconds}}},
            {"action", {{"kind", "program"}, {"path", "/bin/true"}}}};
}

// One line of JSON out, one line back; the last failure is kept for the test's message.
class Control {
public:
    explicit Control(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error_ = "cannot connect to " + socket.string() + ": " + std::strerror(errno);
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
    const std::string& error() const { return error_; }

    // The answer's "ok" value, or none with the "err" text (or what went wrong) kept as the error.
    std::optional<json> ask(const json& request) {
        const std::string line = request.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return fail(request, std::string("send: ") + std::strerror(errno));
        std::string answer;
        while (answer.empty() || answer.back() != '\n') {
            pollfd p{fd_, POLLIN, 0};
            char buffer[4096];
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStepLimit).count())) != 1)
                return fail(request, "no answer within 10 s");
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return fail(request, "the program closed the control channel");
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        auto reply = json::parse(answer, nullptr, false);
        if (!reply.is_object()) return fail(request, "not JSON: " + answer);
        if (reply.contains("err")) return fail(request, reply["err"].get<std::string>());
        return reply["ok"];
    }

    // Runs `body` as an async function in the page.
    std::optional<json> eval(const std::string& body) { return ask({{"op", "eval"}, {"script", body}}); }
    // Whether `condition` (an expression) holds in the page.
    bool holds(const std::string& condition) { return eval("return !!(" + condition + ");") == json(true); }

    // A page command through the bridge, as the page calls it.
    std::optional<json> invoke(const std::string& command, const json& args) {
        return eval("return await window.__TARVELIN__.invoke(" + json(command).dump() + ", " + args.dump() + ");");
    }

private:
    std::optional<json> fail(const json& request, std::string text) {
        error_ = request.value("op", "") + ": " + text;
        return std::nullopt;
    }
    int fd_ = -1;
    std::string error_;
};

// The last `lines` lines of `text`.
std::string tail(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    for (std::size_t i = 0; i <= lines && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at);
}

int exit_code(pid_t pid) { return testing::exit_code(pid, kStepLimit); }
using testing::running;

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// The warnings and criticals GTK, GDK, GLib and WebKit print, of any log domain or none.
std::string toolkit_complaints(const std::string& output) {
    static const std::regex complaint(R"((CRITICAL|WARNING) \*\*)");
    std::istringstream lines(output);
    std::string line, found;
    while (std::getline(lines, line))
        if (std::regex_search(line, complaint)) found += line + "\n";
    return found;
}

// A desktop of the test's own with the test program running in it; whatever was started is
// ended when the test leaves, on every path.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
        x_.emplace(kScreen);
        if (x_->display().empty()) GTEST_SKIP() << "no X server could be started";
        fs::create_directories(root_ / "bin");
        std::ofstream(root_ / "bin" / "systemctl")
            << "#!/bin/sh\necho \"$@\" >> \"" << (root_ / "systemctl.calls").string() << "\"\n";
        fs::permissions(root_ / "bin" / "systemctl", fs::perms::owner_all);
        fs::create_directory(root_ / "control");
        fs::permissions(root_ / "control", fs::perms::owner_all);
        environment_ = testing::user_environment(root_, x_->display());
        // The desktop names a documents folder of its own, as xdg-user-dirs does.
        fs::create_directory(documents());
        std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";
        environment_.push_back("PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin");
        environment_.push_back("TARVELIN_TEST_CONTROL=" + (root_ / "control").string());
    }

    void TearDown() override {
        for (pid_t pid : children_) testing::stop_process(pid);
    }

    pid_t start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{TARVELIN_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::start_process(argv, environment_, out_);
    }

    // Starts the program and waits for its page to answer.
    ::testing::AssertionResult start_program() {
        program_ = start({});
        children_.insert(program_);
        const bool connected = testing::wait_until([&] {
            control_.emplace(root_ / "control" / "control.sock");
            return control_->connected();
        }, kStartLimit);
        if (!connected) return ::testing::AssertionFailure() << "no control channel: " << why();
        if (!testing::wait_until([&] { return page_ready(); }, kStartLimit))
            return ::testing::AssertionFailure() << "no page: " << why();
        return ::testing::AssertionSuccess();
    }

    bool page_ready() {
        return control_->holds("document.readyState === 'complete' && window.__TARVELIN__ && "
                               "document.querySelector('aside')");
    }

    // Why a step failed: the control channel's last error and what the program printed last.
    std::string why() const {
        return "\ncontrol channel: " + (control_ ? control_->error() : std::string("none")) +
               "\nprogram output (last lines):" + tail(testing::read_file(out_), 30);
    }

    std::string log() const { return testing::read_logs(data_); }

    std::optional<bool> visible() {
        auto state = control_->ask({{"op", "window"}});
        return state ? std::optional<bool>((*state)["visible"].get<bool>()) : std::nullopt;
    }

    // Debian's trayer as the desktop's tray, once the program's icon is in it: closing the window
    // then hides it (with no tray it only minimizes it, as nothing could show it again).
    ::testing::AssertionResult start_tray() {
        children_.insert(testing::start_process({"trayer", "--edge", "top", "--widthtype", "request", "--height", "32"},
                                                environment_, root_ / "trayer.out"));
        if (!testing::wait_until([&] {
                const auto tray = control_->ask({{"op", "tray"}});
                return tray && (*tray)["embedded"] == true;
            }, kStartLimit))
            return ::testing::AssertionFailure() << "no icon in the tray: " << why();
        return ::testing::AssertionSuccess();
    }

    // Closes the window as its close button does and waits until it is hidden.
    bool close_window() {
        return control_->ask({{"op", "close"}}) &&
               testing::wait_until([&] { return visible() == false; }, kStepLimit);
    }

    fs::path documents() const { return root_ / "文档"; }

    bool wait_in_page(const std::string& condition) {
        return testing::wait_until([&] { return control_->holds(condition); }, kStepLimit);
    }

    std::optional<testing::Xvfb> x_;  // started in the program's network namespace
    testing::TempDir dir_;
    fs::path root_ = dir_.path();
    fs::path out_ = root_ / "program.out";
    fs::path data_ = root_ / "share" / "com.qelv.tarvelin";
    std::vector<std::string> environment_;
    std::set<pid_t> children_;  // not yet reaped
    pid_t program_ = -1;
    std::optional<Control> control_;
};

TEST_F(ProgramTest, DoesTheWholeJobThroughItsPage) {
    ASSERT_TRUE(start_program());
    ASSERT_TRUE(testing::wait_until([&] { return log().find("Tarvelin 启动完成") != std::string::npos; }, kStepLimit))
        << log() << why();
    const auto sleeper = root_ / "bin" / ("tvsleep" + std::to_string(::getpid()));
    fs::copy_file("/bin/sleep", sleeper);
    struct KillSleepers {
        fs::path path;
        ~KillSleepers() {
            for (pid_t pid : running(path)) ::kill(pid, SIGKILL);
        }
    } kill_sleepers{sleeper};

    {
        SCOPED_TRACE("start: no tray host, so the hidden start of the default settings shows the window");
        EXPECT_NE(log().find("INFO tarvelin_lib: 没有系统托盘可显示图标，窗口照常显示（忽略隐藏启动）"), std::string::npos);
        EXPECT_EQ(visible(), true) << why();
    }
    {
        SCOPED_TRACE("data folder, private files, web view profile, logon entry and self-watchdog units");
        EXPECT_EQ(mode_of(data_), fs::perms::owner_all);
        for (const char* name : {"settings.json", "tarvelin.db"})
            EXPECT_EQ(mode_of(data_ / name), fs::perms::owner_read | fs::perms::owner_write) << name;
        EXPECT_TRUE(fs::is_directory(data_ / "webview"));
        EXPECT_FALSE(fs::exists(root_ / "share" / "tarvelin"));
        EXPECT_FALSE(fs::exists(root_ / "cache" / "tarvelin"));
        EXPECT_NE(testing::read_file(root_ / "config" / "autostart" / "tarvelin.desktop").find(" --minimized\n"),
                  std::string::npos);
        const auto units = root_ / "config" / "systemd" / "user";
        EXPECT_TRUE(testing::wait_until(  // registered on the blocking pool
            [&] { return fs::is_symlink(units / "timers.target.wants" / "tarvelin-self-watchdog-poll.timer"); }));
        EXPECT_NE(testing::read_file(root_ / "config" / "autostart" / "tarvelin-self-watchdog-logon.desktop")
                      .find(" \"--selfcheck\"\n"),
                  std::string::npos);
        EXPECT_NE(testing::read_file(root_ / "systemctl.calls").find("--user daemon-reload"), std::string::npos);
        EXPECT_EQ(control_->invoke("watchdog_self_status", json::object()), true) << why();
    }

    ASSERT_TRUE(control_->eval("window.__seen = []; await window.__TARVELIN__.listen('tasks-changed', "
                               "(e) => window.__seen.push(e.event)); return true;"))
        << why();
    {
        SCOPED_TRACE("an interval task is saved, listed with its summaries, and runs on time");
        const json task = true_every("e2e-interval", "间隔任务", 3);
        auto saved = control_->invoke("task_save", {{"task", task}, {"kind", "task"}});
        ASSERT_TRUE(saved) << why();
        ASSERT_TRUE((*saved)["nextRunAt"].is_number_integer()) << saved->dump();
        const auto due = (*saved)["nextRunAt"].get<std::int64_t>();

        auto rows = control_->invoke("task_list", json::object());
        ASSERT_TRUE(rows && rows->size() == 1) << (rows ? rows->dump() : why());
        const auto& row = (*rows)[0];
        EXPECT_EQ(row["id"], "e2e-interval");
        EXPECT_EQ(row["kind"], "task");
        EXPECT_EQ(row["triggerSummary"], "每 3 秒");
        EXPECT_EQ(row["actionSummary"], "运行 true");

        // The first run is due 3 s after the save.
        std::optional<json> records;
        ASSERT_TRUE(testing::wait_until([&] {
            records = control_->invoke("log_query", {{"taskId", "e2e-interval"}});
            return records && !records->empty();
        }, kStepLimit)) << why();
        const auto& first = records->back();  // the newest come first
        EXPECT_EQ(first["result"], "success") << first.dump();
        EXPECT_EQ(first["taskName"], "间隔任务");
        EXPECT_LE(std::abs(first["startedAt"].get<std::int64_t>() - due), 2) << first.dump() << " due " << due;
        EXPECT_TRUE(wait_in_page("window.__seen.includes('tasks-changed')")) << why();
    }
    {
        SCOPED_TRACE("the log is exported to CSV at the path chosen in the save dialog");
        ASSERT_TRUE(control_->eval(
            "window.__export = window.__TARVELIN__.invoke('plugin:dialog|save', {options: {title: '导出日志', "
            "defaultPath: 'tarvelin-logs.csv', filters: [{name: 'CSV', extensions: ['csv']}]}})"
            ".then((path) => path && window.__TARVELIN__.invoke('log_export', {taskId: null, path, format: 'csv'})"
            ".then((count) => ({path, count})), (e) => ({error: String(e)})); return true;"))
            << why();
        const auto csv = root_ / "exported.csv";
        testing::FileDrag screen(x_->display());
        std::optional<Window> dialog;
        ASSERT_TRUE(testing::wait_until([&] { return (dialog = screen.shown_window("导出日志")).has_value(); },
                                        kStepLimit))
            << why();
        const auto frame = screen.frame(*dialog);
        EXPECT_TRUE(frame.x >= 0 && frame.y >= 0 && frame.x + frame.width <= kScreenWidth &&
                    frame.y + frame.height <= kScreenHeight)
            << "the file chooser at " << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height
            << " runs off the " << kScreenWidth << "x" << kScreenHeight << " screen";
        // The dialog opens once the call has gone through the bridge, in the documents folder
        // (the page suggests a bare name; the program's working folder is no place the user chose).
        std::optional<json> folder;
        ASSERT_TRUE(testing::wait_until([&] { return (folder = control_->ask({{"op", "folder"}})).has_value(); },
                                        kStepLimit))
            << why();
        EXPECT_EQ(*folder, documents().string());
        ASSERT_TRUE(control_->ask({{"op", "dialog"}, {"path", csv.string()}})) << why();
        auto exported = control_->eval("return await window.__export;");
        ASSERT_TRUE(exported) << why();
        EXPECT_EQ((*exported)["path"], csv.string()) << exported->dump();
        EXPECT_GE((*exported).value("count", 0), 1) << exported->dump();
        const auto text = testing::read_file(csv);
        EXPECT_EQ(text.rfind("时间,任务,结果,耗时(ms),重试,详情\n", 0), 0u) << text;
        EXPECT_NE(text.find("间隔任务"), std::string::npos);
    }
    {
        SCOPED_TRACE("a setting is changed and read back from settings.json");
        const json watchdog = {{"intervalSec", 2}, {"cooldownSec", 1}, {"maxRestarts", 5}};
        auto stored = control_->invoke("settings_set", {{"patch", {{"watchdog", watchdog}}}});
        ASSERT_TRUE(stored) << why();
        EXPECT_EQ((*stored)["watchdog"], watchdog);
        EXPECT_EQ(json::parse(testing::read_file(data_ / "settings.json"))["watchdog"], watchdog);
        EXPECT_EQ(mode_of(data_ / "settings.json"), fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        SCOPED_TRACE("a watchdog entry starts its program again after it is killed");
        const auto name = sleeper.filename().string();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(sleeper.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children_.insert(child);
        const json guard = {{"id", "e2e-guard"},
                            {"name", "守护"},
                            {"enabled", true},
                            {"trigger", {{"kind", "interval"}, {"seconds", 3600}}},
                            {"action", {{"kind", "program"}, {"path", sleeper.string()}}},
                            {"watchdog",
                             {{"processName", name}, {"exePath", sleeper.string()}, {"args", "600"},
                              {"workdir", ""}, {"maxRestarts", 5}, {"cooldownSec", 1}}}};
        ASSERT_TRUE(control_->invoke("task_save", {{"task", guard}, {"kind", "watchdog"}})) << why();
        // The watchdog (every 2 s) has seen the child once it records its pid.
        ASSERT_TRUE(testing::wait_until([&] {
            auto rows = control_->invoke("task_list", json::object());
            if (!rows) return false;
            for (const auto& row : *rows)
                if (row["id"] == "e2e-guard" && row["watchdog"]["lastPid"] == child) return true;
            return false;
        }, kStepLimit)) << why();
        testing::stop_process(child);
        children_.erase(child);
        std::optional<json> records;
        ASSERT_TRUE(testing::wait_until([&] {
            records = control_->invoke("log_query", {{"taskId", "e2e-guard"}});
            return records && !records->empty() &&
                   (*records)[0]["detail"].get<std::string>().find("已自动拉起") != std::string::npos;
        }, kStepLimit)) << (records ? records->dump() : why());
        const auto restarted = running(sleeper);
        EXPECT_EQ(restarted.size(), 1u);
        EXPECT_FALSE(restarted.contains(child));
        ASSERT_TRUE(control_->invoke("task_delete", {{"id", "e2e-guard"}})) << why();
    }
    {
        SCOPED_TRACE("pause from the tray menu");
        ASSERT_TRUE(control_->eval("window.__seen = []; return true;")) << why();
        ASSERT_TRUE(control_->ask({{"op", "menu"}, {"label", "暂停全部任务"}})) << why();
        EXPECT_TRUE(testing::wait_until([&] {
            const auto settings = json::parse(testing::read_file(data_ / "settings.json"), nullptr, false);
            return settings.is_object() && settings.value("suspended", false);
        }, kStepLimit));
        EXPECT_TRUE(wait_in_page("window.__seen.includes('tasks-changed')")) << why();
    }
    {
        SCOPED_TRACE("with a tray, closing hides the window; a self-check shows nothing; a later start shows it again");
        ASSERT_TRUE(start_tray());
        ASSERT_TRUE(close_window()) << why();
        EXPECT_EQ(::waitpid(program_, nullptr, WNOHANG), 0) << "the program keeps running";
        EXPECT_EQ(exit_code(start({"--selfcheck"})), 0);
        EXPECT_EQ(visible(), false) << why();
        EXPECT_EQ(exit_code(start({})), 0);
        EXPECT_TRUE(testing::wait_until([&] { return visible() == true; }, kStepLimit)) << why();
        auto rows = control_->invoke("task_list", json::object());
        EXPECT_TRUE(rows && rows->size() == 1) << why();
    }
    {
        SCOPED_TRACE("the tray's quit item ends the program with exit code 0");
        ASSERT_TRUE(control_->ask({{"op", "menu"}, {"label", "退出"}})) << why();
        EXPECT_EQ(exit_code(program_), 0) << why();
        children_.erase(program_);
    }
}

// Hiding and showing the window keeps the page as the user left it: the wizard with its input,
// the view, the log filter and its rows, settings being edited, the scroll position. The dialogs
// speak Chinese under the C locale, and GTK has nothing to complain of along the way.
TEST_F(ProgramTest, KeepsThePageAcrossHideAndShow) {
    std::replace(environment_.begin(), environment_.end(), std::string("LANG=C.UTF-8"), std::string("LANG=C"));
    ASSERT_TRUE(start_program());
    // The same document from the start to the end: nothing reloads it.
    const auto document = control_->eval("return performance.timeOrigin;");
    ASSERT_TRUE(document) << why();
    const auto same_document = [&] { return control_->eval("return performance.timeOrigin;") == document; };
    const auto click = [&](const std::string& selector, const std::string& text) {
        return control_->eval("const b = [...document.querySelectorAll(" + json(selector).dump() +
                              ")].find((e) => e.textContent.includes(" + json(text).dump() +
                              ")); if (!b) throw new Error('nothing to click: ' + " + json(text).dump() +
                              "); b.click(); return true;")
            .has_value();
    };
    const auto type = [&](const std::string& selector, const std::string& text) {
        return control_->eval("const e = document.querySelector(" + json(selector).dump() +
                              "); e.value = " + json(text).dump() +
                              "; e.dispatchEvent(new Event('input', {bubbles: true})); return true;")
            .has_value();
    };
    // A file dragged in from a file manager and dropped on the element's middle.
    const auto dropped = root_ / "dropped.txt";
    std::ofstream(dropped) << "dropped\n";
    const auto drop_file_on = [&](const std::string& selector) {
        SCOPED_TRACE("a file dropped on " + selector);
        testing::FileDrag drag(x_->display());
        ASSERT_TRUE(drag.open());
        const auto window = drag.shown_window("砚铃 Tarvelin");
        ASSERT_TRUE(window);
        const auto at = control_->eval("const r = document.querySelector(" + json(selector).dump() +
                                       ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
        ASSERT_TRUE(at && at->is_array()) << why();
        const auto frame = drag.frame(*window);
        const auto outcome = drag.drop(*window, frame.x + static_cast<int>((*at)[0].get<double>()),
                                       frame.y + static_cast<int>((*at)[1].get<double>()), "file://" + dropped.string(),
                                       kStepLimit);
        EXPECT_TRUE(outcome.finished) << "the window ended the drop";
        EXPECT_FALSE(outcome.data_asked) << "the window asked for the file's address";
    };
    // The texts of the context menu that a right click on the element's middle opens, once it is
    // shown (none when nothing shows within 3 s); the menu is closed again.
    const auto context_menu_of = [&](const std::string& selector) -> std::optional<json> {
        testing::FileDrag screen(x_->display());
        const auto window = screen.shown_window("砚铃 Tarvelin");
        const auto at = control_->eval("const r = document.querySelector(" + json(selector).dump() +
                                       ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
        if (!window || !at) return std::nullopt;
        const auto frame = screen.frame(*window);
        const std::string xdotool = "DISPLAY=" + x_->display() + " xdotool ";
        const int x = frame.x + static_cast<int>((*at)[0].get<double>());
        const int y = frame.y + static_cast<int>((*at)[1].get<double>());
        if (std::system((xdotool + "mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3").c_str()))
            return std::nullopt;
        std::optional<json> texts;
        testing::wait_until([&] { return (texts = control_->ask({{"op", "popup"}})) && !texts->is_null(); }, 3s);
        if (!texts || texts->is_null()) return std::nullopt;
        std::system((xdotool + "key Escape").c_str());
        testing::wait_until([&] { return control_->ask({{"op", "popup"}}) == json(); }, kStepLimit);
        return texts;
    };
    const auto show_from_tray = [&] {
        return control_->ask({{"op", "menu"}, {"label", "打开砚铃"}}) &&
               testing::wait_until([&] { return visible() == true; }, kStepLimit);
    };

    {
        SCOPED_TRACE("the wizard with a typed name, hidden past the time a page used to be let go");
        ASSERT_TRUE(click("header button", "新建任务")) << why();
        ASSERT_TRUE(wait_in_page("document.querySelector('[data-field=name]')")) << why();
        ASSERT_TRUE(type("[data-field=name]", "夜间备份")) << why();
        drop_file_on("[data-field=name]");
        drop_file_on(".modal-box .step-mark");
        {
            SCOPED_TRACE("the context menu offers editing only");
            const auto field_menu = context_menu_of("[data-field=name]");
            ASSERT_TRUE(field_menu && field_menu->is_array()) << "no context menu on a text field" << why();
            EXPECT_NE(std::ranges::find(*field_menu, json("Paste")), field_menu->end()) << field_menu->dump();
            const auto background_menu = context_menu_of(".modal-box .step-mark");
            EXPECT_FALSE(background_menu) << "nothing to offer beside the text: " << background_menu.value_or(json()).dump();
        }
        EXPECT_EQ(control_->eval("return document.querySelector('[data-field=name]')?.value;"), "夜间备份") << why();
        EXPECT_TRUE(same_document()) << why();
        ASSERT_TRUE(start_tray());
        ASSERT_TRUE(close_window()) << why();
        std::this_thread::sleep_for(11s);
        // A second start hands over to this one, which shows its window.
        EXPECT_EQ(exit_code(start({})), 0);
        ASSERT_TRUE(testing::wait_until([&] { return visible() == true; }, kStepLimit)) << why();
        EXPECT_EQ(control_->eval("return document.querySelector('[data-field=name]')?.value;"), "夜间备份") << why();
        EXPECT_TRUE(same_document()) << why();
        ASSERT_TRUE(click(".modal-box button", "取消")) << why();
    }
    {
        SCOPED_TRACE("the log view with its filter and rows");
        const json task = true_every("kept-rows", "留存", 1);
        ASSERT_TRUE(control_->invoke("task_save", {{"task", task}, {"kind", "task"}})) << why();
        ASSERT_TRUE(testing::wait_until([&] {
            auto records = control_->invoke("log_query", {{"taskId", "kept-rows"}});
            return records && !records->empty();
        }, kStepLimit)) << why();
        ASSERT_TRUE(control_->invoke("task_toggle", {{"id", "kept-rows"}, {"enabled", false}})) << why();
        ASSERT_TRUE(click("aside button", "执行日志")) << why();
        const std::string filter = "input[placeholder^='按任务']";
        ASSERT_TRUE(wait_in_page("document.querySelector(\"" + filter + "\")")) << why();
        ASSERT_TRUE(type(filter, "kept-rows")) << why();
        ASSERT_TRUE(click("button", "查询")) << why();
        ASSERT_TRUE(wait_in_page("document.querySelectorAll('tr.log-row').length > 0")) << why();
        const auto rows = control_->eval("return document.querySelectorAll('tr.log-row').length;");
        ASSERT_TRUE(close_window()) << why();
        ASSERT_TRUE(show_from_tray()) << why();
        EXPECT_EQ(control_->eval("return document.querySelector(\"" + filter + "\").value;"), "kept-rows") << why();
        EXPECT_EQ(control_->eval("return document.querySelectorAll('tr.log-row').length;"), rows) << why();
        EXPECT_TRUE(same_document()) << why();
    }
    {
        SCOPED_TRACE("the log view's confirm dialog says 取消 and 确定 under the C locale");
        ASSERT_TRUE(control_->eval("window.__clear = document.querySelector('button.btn-danger').click(); "
                                   "return true;"))
            << why();
        std::optional<json> dialog;
        ASSERT_TRUE(testing::wait_until([&] { return (dialog = control_->ask({{"op", "message"}})).has_value(); },
                                        kStepLimit))
            << why();
        EXPECT_EQ((*dialog)["buttons"], json::parse(R"(["取消", "确定"])")) << dialog->dump();
        ASSERT_TRUE(control_->ask({{"op", "message"}, {"answer", "取消"}})) << why();
        auto records = control_->invoke("log_query", {{"taskId", "kept-rows"}});
        EXPECT_TRUE(records && !records->empty()) << "cancelled: the log stays" << why();
    }
    {
        SCOPED_TRACE("the settings view scrolled down with an address being typed");
        ASSERT_TRUE(click("aside button", "设置中心")) << why();
        // The view redraws its fields from the settings as each of its loads comes in (the self
        // watchdog's badge is the last one seen, the remote-assist check follows): type once it
        // has settled, and again should a late load have redrawn the field.
        ASSERT_TRUE(wait_in_page("[...document.querySelectorAll('.badge')].some((b) => b.textContent === '已注册')"))
            << why();
        ASSERT_TRUE(testing::wait_until([&] {
            if (!type("[data-setting=url]", "http://127.0.0.1:9/typed")) return false;
            std::this_thread::sleep_for(300ms);
            return control_->eval("return document.querySelector('[data-setting=url]').value;") ==
                   "http://127.0.0.1:9/typed";
        }, kStepLimit)) << why();
        const auto scrolled = control_->eval(
            "const s = document.querySelector('main section'); s.scrollTop = s.scrollHeight; return s.scrollTop;");
        ASSERT_TRUE(scrolled && scrolled->get<double>() > 0) << "the view is long enough to scroll" << why();
        ASSERT_TRUE(close_window()) << why();
        ASSERT_TRUE(show_from_tray()) << why();
        EXPECT_EQ(control_->eval("return document.querySelector('[data-setting=url]').value;"),
                  "http://127.0.0.1:9/typed")
            << why();
        EXPECT_EQ(control_->eval("return document.querySelector('main section').scrollTop;"), scrolled) << why();
        EXPECT_TRUE(same_document()) << why();
    }

    ASSERT_TRUE(control_->ask({{"op", "menu"}, {"label", "退出"}})) << why();
    EXPECT_EQ(exit_code(program_), 0) << why();
    children_.erase(program_);
    EXPECT_EQ(toolkit_complaints(testing::read_file(out_)), "");
}

// The shipped program has no way in for tests: it does not even know the channel's variable.
TEST(Product, CarriesNoTestControl) {
    EXPECT_EQ(testing::read_file(TARVELIN_EXE).find("TARVELIN_TEST_CONTROL"), std::string::npos);
    EXPECT_NE(testing::read_file(TARVELIN_PROGRAM).find("TARVELIN_TEST_CONTROL"), std::string::npos);
}

}  // namespace
}  // namespace tarvelin
