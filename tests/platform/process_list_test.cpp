#include "platform/process_list.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged_child.hpp"

extern char** environ;

namespace tarvelin {
namespace {

// The name the walk gives the process, or empty when it does not list it.
std::string listed_name(pid_t pid) {
    std::string name;
    walk_processes([&](const ProcessEntry& e) {
        if (e.pid != static_cast<std::uint32_t>(pid)) return false;
        name = e.exe_name;
        return true;
    });
    return name;
}

TEST(ProcessList, ShowsThisProgramByItsFileName) {
    std::string own_name;
    std::size_t seen = 0;
    ASSERT_TRUE(walk_processes([&](const ProcessEntry& e) {
        ++seen;
        if (e.pid == static_cast<std::uint32_t>(::getpid())) own_name = e.exe_name;
        return false;
    }));
    EXPECT_EQ(own_name, program_invocation_short_name);  // the test program, plain or sanitized
    EXPECT_GT(seen, 1u);

    std::size_t visits = 0;
    ASSERT_TRUE(walk_processes([&](const ProcessEntry&) { return ++visits == 1; }));
    EXPECT_EQ(visits, 1u);  // the walk stops when asked
}

TEST(ProcessList, AnEndedChildNotYetReapedIsNotRunning) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    EXPECT_EQ(listed_name(child), "");
    ::waitpid(child, nullptr, 0);
}

// With its start time, an id names one process for good: the same answer while it runs, none
// once it has ended, reaped or not.
TEST(ProcessList, ARunningProcessIsKnownByItsIdAndStartTime) {
    const auto own = running_process(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    EXPECT_GT(own->start_ticks, 0u);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // waits until the gate closes
        ::close(gate[1]);
        char byte;
        ::_exit(static_cast<int>(::read(gate[0], &byte, 1)));
    }
    ::close(gate[0]);
    const auto pid = static_cast<std::uint32_t>(child);
    const auto running = running_process(pid);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->pid, pid);
    EXPECT_GE(running->start_ticks, own->start_ticks);
    EXPECT_EQ(running_process(pid), running);

    ::close(gate[1]);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    EXPECT_EQ(running_process(pid), std::nullopt);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(running_process(pid), std::nullopt);
}

// Another user cannot read where a process's executable lies; the walk then names it by its
// command line, in full, not by the kernel's command name cut to 15 characters.
TEST(ProcessList, AnotherUsersProgramIsNamedByItsCommandLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
    testing::TempDir dir;
    const auto program = dir / "tarvelin-long-sleeper-name";
    std::filesystem::copy_file("/bin/sleep", program);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    pid_t sleeper = 0;
    ASSERT_EQ(::posix_spawn(&sleeper, path.c_str(), nullptr, nullptr, argv, environ), 0);

    const std::string name = testing::in_unprivileged_child([&] { return listed_name(sleeper); });
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(name, "tarvelin-long-sleeper-name");
}

}  // namespace
}  // namespace tarvelin
