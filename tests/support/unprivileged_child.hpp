#pragma once
// Running a look at the system as another user: in a forked child that drops root for the user
// and group "nobody" (when it has root to drop), handing back what the look wrote.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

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

}  // namespace tarvelin::testing
