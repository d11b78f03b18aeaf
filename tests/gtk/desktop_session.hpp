#pragma once
// A private desktop for the window's tests: an Xvfb server on a display number of its own, a home
// with every XDG folder inside the test's temporary folder, and waiting for conditions with
// generous upper bounds. Every process started here dies with the test, also one that is killed
// for its time-out; the program takes its web processes with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bounded_wait.hpp"

namespace tarvelin::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything the program logged in its data folder `data`.
inline std::string read_logs(const std::filesystem::path& data) {
    std::string all;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(data / "logs", ec)) all += read_file(file.path());
    return all;
}

// Polls `condition` until it holds or `limit` has passed (starting a desktop program takes longer
// than the usual bound).
template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(std::move(condition), limit);
}

// In a child just forked from `parent`: the child is killed when the parent ends, however it ends.
inline void die_with(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the request
}

// A private X server on a display number of its own choosing, with one screen of `size`.
class Xvfb {
public:
    explicit Xvfb(const std::string& size = "1280x1024x24") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            die_with(parent);
            ::close(fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const auto fd = std::to_string(fds[1]);
            // No reset when the last client leaves: a client that connects while the server resets
        // can wait for its answer for good, as one start after another does.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                 size.c_str(), static_cast<char*>(nullptr));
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
    ~Xvfb() { stop(SIGTERM); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Ends the server with `signal` (SIGKILL: as it ends when it crashes) and reaps it.
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The environment of a desktop user whose every folder lies below `root`: no session bus (so no
// tray host and no notification server), no accessibility bus.
inline std::vector<std::string> user_environment(const std::filesystem::path& root, const std::string& display) {
    for (const char* name : {"config", "share", "cache", "run"}) std::filesystem::create_directories(root / name);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    return {
        "HOME=" + root.string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "share").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
        "NO_AT_BRIDGE=1",
        "DISPLAY=" + display,
        "LANG=C.UTF-8",
    };
}

// Starts argv[0] (found on this process's PATH) with only `environment`, its output appended to
// `out`; answers its pid.
inline pid_t start_process(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                           const std::filesystem::path& out, const std::function<void()>& in_child = {}) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        die_with(parent);
        if (in_child) in_child();
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(file, 1);
        ::dup2(file, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Sets the environment in this process (for a shell built in the test itself).
inline void use_environment(const std::vector<std::string>& environment) {
    for (const auto& entry : environment) {
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

// Starts the program with these arguments (after its path) and exactly this environment, its
// output appended to `out`; `in_child` runs in the new process before the program is loaded.
inline pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                   const std::filesystem::path& out, const std::function<void()>& in_child = {}) {
    std::vector<std::string> argv{TARVELIN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_process(argv, environment, out, in_child);
}

// Ends a child at once and reaps it.
inline void stop_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The exit code, or -1 when the process did not end within the limit (it is then killed).
inline int exit_code(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        stop_process(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How a child ended: its exit code, or the signal that ended it.
struct Ending {
    bool exited = false;  // neither killed by a signal nor still running after 30 s (it is then killed)
    int code = -1;
    int signal = 0;
};

inline Ending ending_of(pid_t pid) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
        stop_process(pid);
        return {};
    }
    if (WIFSIGNALED(status)) return {false, -1, WTERMSIG(status)};
    return {true, WEXITSTATUS(status), 0};
}

// Runs `body` in a child process and answers whether its checks passed there (the child prints
// their failures). GTK and GLib keep what a test sets up for the life of the process, so such a
// test runs in a process of its own and leaves the test program's state as it was.
template <class Body>
bool passes_in_child(Body body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return exit_code(child, limit) == 0;
}

// The pids of running (not yet ended) processes whose executable is `path`; with `parent`, only
// its children (other tests may run the same program at the same time).
inline std::set<pid_t> running(const std::filesystem::path& path, std::optional<pid_t> parent = std::nullopt) {
    std::set<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != path) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
        if (!parent || ppid == *parent) pids.insert(std::stoi(name));
    }
    return pids;
}

// The running descendants of `root` (WebKit's processes of a program, say) with their command names.
inline std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
    struct Entry {
        pid_t pid;
        pid_t parent;
        std::string name;
    };
    std::vector<Entry> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        pid_t ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
        all.push_back({std::stoi(id), ppid, text.substr(open + 1, close - open - 1)});
    }
    std::set<pid_t> tree{root};
    std::vector<std::pair<pid_t, std::string>> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : all)
            if (tree.contains(entry.parent) && tree.insert(entry.pid).second) {
                found.emplace_back(entry.pid, entry.name);
                grew = true;
            }
    }
    return found;
}

// Whether the process runs (a zombie waiting for its parent does not).
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace tarvelin::testing
