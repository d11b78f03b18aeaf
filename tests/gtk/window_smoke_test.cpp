// The real desktop shell under a private Xvfb server: the window serves its page from the asset
// table, the bridge answers commands and delivers events, and the program itself starts, writes
// its data folder and answers a self-check start. Skipped when no X server can be started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/encode.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private X server on a display number of its own choosing.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const auto fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        char c;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Every folder a desktop program writes to, inside the test's own folder.
void point_user_folders_at(const fs::path& root, const std::string& display) {
    for (const char* name : {"config", "share", "cache", "run"}) fs::create_directories(root / name);
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DISPLAY", display.c_str(), 1);
}

std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// Runs once the page is loaded: commands, a refused service command, start at logon, events.
constexpr const char* kProbe = R"JS(
if (window.__TARVELIN__ && document.readyState === 'complete' && !window.probing) {
  window.probing = true;
  const t = window.__TARVELIN__;
  t.listen('tasks-changed', (e) => t.invoke('event_seen', e)).then(() => t.invoke('listening', {}));
  Promise.all([
    t.invoke('probe', { n: 1 }),
    t.invoke('plugin:window|maximize', {}).catch((e) => 'refused: ' + e),
    t.invoke('no_such_command').catch((e) => 'refused: ' + e),
    t.invoke('plugin:autostart|is_enabled', {}),
  ]).then((answers) => t.invoke('report', { answers, title: document.title, fromAsset: window.fromAsset === true,
                                            inlineRan: window.inlineRan === true, href: location.href }));
}
)JS";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Window, ServesThePageAnswersCommandsAndDeliversEvents) {
    if (kSanitized) GTEST_SKIP() << "GTK and WebKit keep process-lifetime allocations the leak checker reports";
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could be started";
    testing::TempDir dir;
    point_user_folders_at(dir.path(), x.display());
    ::setenv("WEBVIEW2_USER_DATA_FOLDER", (dir / "webview").c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";

    const auto page = brotli(
        "<!doctype html><html><head><title>page</title><script src=\"/assets/index-test0001.js\"></script>"
        "<script>window.inlineRan = true;</script></head><body></body></html>");
    const auto script = brotli("window.fromAsset = true;");
    const AssetEntry entries[] = {{"/index.html", page}, {"/assets/index-test0001.js", script}};

    std::optional<json> report, event;
    GtkShell::Hooks hooks;
    hooks.own_commands = [&](GtkShell& app, std::string name, json args, Reply reply) {
        if (name == "probe") {
            reply(nlohmann::ordered_json(args["n"].get<int>() + 41));
        } else if (name == "listening") {
            reply(nlohmann::ordered_json(nullptr));
            (void)app.handle()->emit("tasks-changed");
        } else if (name == "event_seen" || name == "report") {
            (name == "report" ? report : event) = args;
            reply(nlohmann::ordered_json(nullptr));
            if (report && event) app.exit(0);
        } else {
            return false;
        }
        return true;
    };
    GtkShell shell(build_app_context(entries), {"test"}, dir.path() / "data", std::move(hooks));
    ASSERT_TRUE(shell.create_main_window());
    g_timeout_add(100, +[](gpointer s) -> gboolean {
        static_cast<GtkShell*>(s)->evaluate(kProbe);
        return G_SOURCE_CONTINUE;
    }, &shell);
    g_timeout_add_seconds(60, +[](gpointer s) -> gboolean {
        static_cast<GtkShell*>(s)->exit(1);
        return G_SOURCE_REMOVE;
    }, &shell);

    ASSERT_EQ(shell.run([](GtkShell& app) { (void)app.show(); }), 0) << "no report within 60 s";
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["answers"], json::parse(R"([42, "refused: Command plugin:window|maximize not allowed by ACL",
                                                  "refused: Command no_such_command not found", false])"));
    EXPECT_EQ((*report)["title"], "page");
    EXPECT_EQ((*report)["href"], "tarvelin://localhost/index.html");
    EXPECT_TRUE((*report)["fromAsset"]);
    EXPECT_FALSE((*report)["inlineRan"]);  // the policy sent with the page admits no other inline script
    EXPECT_EQ(*event, json::parse(R"({"event": "tasks-changed", "payload": null})"));
    EXPECT_TRUE(fs::exists(dir / "webview"));
}

pid_t start_program(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(TARVELIN_EXE));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARVELIN_EXE, argv.data());
        ::_exit(127);
    }
    return pid;
}

TEST(Window, TheProgramStartsAndASelfCheckStartEndsAtOnce) {
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could be started";
    testing::TempDir dir;
    point_user_folders_at(dir.path(), x.display());
    const auto data = dir / "config" / "com.qelv.tarvelin";
    fs::create_directories(data);
    // The self-watchdog would register system entries; it stays off here.
    std::ofstream(data / "settings.json") << R"({"selfWatchdog": false, "startMinimized": false})";

    const pid_t program = start_program({});
    ASSERT_GT(program, 0);
    bool started = false;
    for (int i = 0; i < 600 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(data / "logs", ec))
            started = started || read(file.path()).find("Tarvelin 启动完成") != std::string::npos;
        if (::waitpid(program, nullptr, WNOHANG) == program) break;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(fs::exists(data / "tarvelin.db"));
    EXPECT_NE(read(data / "settings.json").find("\"selfWatchdog\": false"), std::string::npos);

    const pid_t check = start_program({"--selfcheck"});
    int status = -1;
    ::waitpid(check, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (int i = 0; i < 100 && !fs::exists(dir / "config" / "autostart" / "tarvelin.desktop"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(read(dir / "config" / "autostart" / "tarvelin.desktop").find(" --minimized\n"), std::string::npos);

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
}

}  // namespace
}  // namespace tarvelin
