#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "util/os_error.hpp"

extern char** environ;

namespace tarvelin {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    bool ok() const { return read.valid(); }
};

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

int wait_status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<char*> argv_of(const ChildSpec& spec) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// What the detached start's helper processes report through their pipe.
struct StartNote {
    int error;  // 0: `pid` is the program's process id
    pid_t pid;
};

void send_note(int fd, StartNote note) { [[maybe_unused]] auto n = ::write(fd, &note, sizeof note); }

// Runs in the grandchild, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_detached_program(const ChildSpec& spec, char** argv, int note_fd) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0 ||
        (spec.workdir && ::chdir(spec.workdir->c_str()) != 0)) {
        send_note(note_fd, {errno, 0});
        ::_exit(127);
    }
    // Everything but the standard streams closes with the exec, the note pipe included, so the
    // parent reads end-of-file exactly when the exec succeeded.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(spec.program.c_str(), argv, environ);
    send_note(note_fd, {errno, 0});
    ::_exit(127);
}

}  // namespace

Result<Child> Child::start(const ChildSpec& spec) {
    Pipe out, err;
    if (!out.ok() || !err.ok()) return fail(os_error_text(errno));

    SpawnSetup setup;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&setup.attr, &signals);
    // Dispositions this program ignores (SIGPIPE, say) must not reach the child.
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&setup.attr, &signals);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
    // Nothing else of this program reaches the child: no log file, database or the socket that
    // marks the running instance, which a long-lived child would otherwise hold on to.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (spec.workdir) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workdir->c_str());

    auto argv = argv_of(spec);
    pid_t pid = 0;
    const int rc = spec.search_path
                       ? posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                       : posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return fail(os_error_text(rc));
    return Child(pid, std::move(out.read), std::move(err.read));
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child::~Child() {
    if (!reaped_) end_group_and_reap();
}

void Child::end_group_and_reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

Result<std::int32_t> Child::wait(const OutputSink& on_stdout, const OutputSink& on_stderr, std::stop_token stop) {
    Pipe wake;
    if (!wake.ok()) return fail(os_error_text(errno));
    std::stop_callback on_stop(stop, [&wake] {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake.write.get(), &byte, 1);
    });
    // Readable once the child has exited, so a child that closed its streams early is still
    // waited for without blocking the stop request.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!exit_fd.valid()) return fail(os_error_text(errno));

    bool exited = false;
    char buffer[65536];
    while (!exited || out_fd_.valid() || err_fd_.valid()) {
        pollfd fds[4] = {{wake.read.get(), POLLIN, 0}, {exit_fd.get(), exited ? short(0) : short(POLLIN), 0},
                         {out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (fds[0].revents) {
            exit_fd.reset();
            end_group_and_reap();
            return fail("stopped");
        }
        if (fds[1].revents) exited = true;
        for (auto [index, fd, sink] : {std::tuple{2, &out_fd_, &on_stdout}, std::tuple{3, &err_fd_, &on_stderr}}) {
            if (!fds[index].revents) continue;
            const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
            if (n > 0) {
                (*sink)(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                fd->reset();
            }
        }
    }
    exit_fd.reset();

    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return fail(os_error_text(errno));
    reaped_ = true;
    return wait_status_code(status);
}

Result<std::uint32_t> start_detached(const ChildSpec& spec) {
    auto argv = argv_of(spec);
    Pipe notes;
    if (!notes.ok()) return fail(os_error_text(errno));
    // Fork twice so the program is handed to init (or the nearest subreaper) at once and never
    // becomes this process's zombie. _Fork runs no fork handlers: the copies only make
    // async-signal-safe calls before they exec or exit.
    const pid_t helper = ::_Fork();
    if (helper < 0) return fail(os_error_text(errno));
    if (helper == 0) {
        notes.read.reset();
        const pid_t program = ::_Fork();
        if (program == 0) become_detached_program(spec, argv.data(), notes.write.get());
        send_note(notes.write.get(), program < 0 ? StartNote{errno, 0} : StartNote{0, program});
        ::_exit(0);
    }
    notes.write.reset();
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    auto read_note = [&](StartNote& note) {
        ssize_t n;
        while ((n = ::read(notes.read.get(), &note, sizeof note)) < 0 && errno == EINTR) {
        }
        return n == static_cast<ssize_t>(sizeof note);
    };
    StartNote started{};
    if (!read_note(started)) return fail(os_error_text(ECHILD));
    if (started.error != 0) return fail(os_error_text(started.error));
    StartNote exec_failure{};
    if (read_note(exec_failure)) return fail(os_error_text(exec_failure.error));
    return static_cast<std::uint32_t>(started.pid);
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        std::error_code ec;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace tarvelin
