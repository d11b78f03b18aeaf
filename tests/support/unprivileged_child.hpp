#pragma once
// Running a look at the system, or a program, as another user: in a forked child that drops root
// for the user and group "nobody" (when it has root to drop).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvelin::testing {

// `fn`'s text, or "pipe failed" / "child failed" when the child could not run it.
inline std::string in_unprivileged_child(const std::function<std::string()>& fn) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const std::string answer = fn();
        if (::write(pipe_fds[1], answer.data(), answer.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "child failed";
}

// `program` started with these words as "nobody", ending with the test program; its pid once it
// runs the program, or -1. The caller ends and reaps it.
inline pid_t start_unprivileged(const std::string& program, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int exec_fds[2];  // closed by a successful exec: the parent's read then ends without a byte
    if (::pipe2(exec_fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(exec_fds[0]);
        if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the change of user, which clears it
            ::execv(program.c_str(), argv.data());
        }
        [[maybe_unused]] const auto written = ::write(exec_fds[1], "x", 1);
        ::_exit(127);
    }
    ::close(exec_fds[1]);
    char byte = 0;
    const bool failed = pid < 0 || ::read(exec_fds[0], &byte, 1) != 0;
    ::close(exec_fds[0]);
    if (failed && pid > 0) ::waitpid(pid, nullptr, 0);
    return failed ? -1 : pid;
}

}  // namespace tarvelin::testing
