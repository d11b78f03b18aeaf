/*
 * Runs helper programs as child processes that log to a file, and keeps a FUSE daemon running for
 * the life of a FuseMount. mount forks the daemon and polls until statfs shows a FUSE file system
 * at the mount point or the daemon exits. A watcher thread then kills the daemon after kMountLimit
 * unless it is stopped first. The destructor stops the watcher, unmounts (lazily when a plain
 * unmount fails, also recording a test failure), then sends SIGTERM and reaps the daemon.
 */
#include "support/fuse_mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "support/bounded_wait.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr long kFuseMagic = 0x65735546;
// Far beyond what the whole test takes; a mount that stops answering is cut off then.
constexpr std::chrono::seconds kMountLimit{60};

// Starts the program with its output in `log`; with `tied`, it gets SIGTERM should this process
// die first.
pid_t start(const std::vector<std::string>& args, const fs::path& log, bool tied) {
    // The pointers point into `args`, which outlives execv; the trailing null ends the list as
    // execv requires.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // A test program that aborts thus takes its daemon with it rather than leaving the mount
        // held.
        if (tied) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The log is appended to, so tools sharing a log keep each other's output; execv needs
        // argv[0] as a full path, as find_tool gives, and a failed exec exits with 127.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Whether the child ended within the bound (it is killed and reaped when it did not); its status.
bool ended(pid_t child, int& status) {
    // Polls without blocking for up to kWaitLimit; past it the child is killed and reaped so that
    // no zombie stays.
    if (eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return true;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

bool is_fuse(const fs::path& folder) {
    struct statfs st {};
    return ::statfs(folder.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

}  // namespace

std::string find_tool(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool run_tool(const std::vector<std::string>& args, const fs::path& log) {
    int status = 0;
    // A tool fails when it overran the bound, died by a signal or exited non-zero.
    return ended(start(args, log, false), status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_log(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string FuseMount::mount(const std::vector<std::string>& args) {
    fusermount_ = find_tool("fusermount");
    if (fusermount_.empty()) return "fuse is missing";
    // /dev/fuse is opened only to test access and is closed again on return.
    const UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device.valid()) return std::string("/dev/fuse cannot be used: ") + std::strerror(errno);
    fs::create_directories(at_);
    daemon_ = start(args, log_, true);
    int status = 0;
    // The wait also ends once the daemon has exited; afterwards the mount point is checked again,
    // so a mount seen at the last poll still counts.
    const bool up = eventually([&] {
        return is_fuse(at_) || ::waitpid(daemon_, &status, WNOHANG) == daemon_;
    });
    if (!up || !is_fuse(at_)) {
        stop_daemon();
        return args.front() + " did not mount: " + read_log(log_);
    }
    // The predicate is never true, so the wait ends only on a stop request or after kMountLimit,
    // and only the latter kills the daemon.
    watch_ = std::jthread([this](std::stop_token stop) {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        std::condition_variable_any().wait_for(lock, stop, kMountLimit, [] { return false; });
        if (!stop.stop_requested()) ::kill(daemon_, SIGKILL);
    });
    return {};
}

FuseMount::~FuseMount() {
    if (daemon_ <= 0) return;
    // An empty jthread requests stop and joins the watcher, so it cannot kill the daemon during
    // the unmount.
    watch_ = {};
    if (!run_tool({fusermount_, "-u", at_.string()}, log_)) {
        ADD_FAILURE() << "fusermount -u failed: " << read_log(log_);
        run_tool({fusermount_, "-u", "-z", at_.string()}, log_);
    }
    stop_daemon();
}

void FuseMount::stop_daemon() {
    int status = 0;
    ::kill(daemon_, SIGTERM);
    ended(daemon_, status);
    daemon_ = 0;
}

std::string MappedMount::mount() {
    const std::string bindfs = find_tool("bindfs");
    if (bindfs.empty()) return "bindfs is missing";
    fs::create_directories(from_);
    return fuse_.mount({bindfs, "-f", "--map=" + map_, from_.string(), fuse_.at().string()});
}

}  // namespace tarvelin::testing
