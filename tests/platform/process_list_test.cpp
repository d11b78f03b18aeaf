#include "platform/process_list.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// The script is the word after the interpreter, its options and their arguments, as each
// interpreter a user meets takes them; a "#!" line's options reach it as one word.
TEST(ProcessList, TheScriptIsTheWordAfterTheInterpretersOptionsAndTheirArguments) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"python3", "-X", "utf8", "./s.py", "a"}, "./s.py"},
        {{"/usr/bin/python3.11", "-W ignore", "/p/s.py"}, "/p/s.py"},
        {{"python3", "-uW", "ignore", "-Xutf8", "s.py"}, "s.py"},
        {{"perl", "-I", "lib", "-MData::Dumper", "s.pl"}, "s.pl"},
        {{"ruby", "-r", "json", "s.rb"}, "s.rb"},
        {{"node", "--require", "x", "--import=y", "s.js"}, "s.js"},
        {{"bash", "-o", "posix", "s.sh"}, "s.sh"},
        {{"/bin/bash", "-euo", "pipefail", "s.sh"}, "s.sh"},
        {{"/bin/sh", "-e", "/path/backup.sh"}, "/path/backup.sh"},
        {{"pwsh", "-executionpolicy", "Bypass", "-File", "s.ps1"}, "s.ps1"},
        {{"/usr/bin/env", "-S", "-u", "HOME", "python3", "-W", "ignore"}, "python3"},
        {{"tail", "-n", "5", "s.py"}, "5"},  // another program's options take nothing
        {{"python3", "-X", "utf8"}, ""},
        {{"python3"}, ""},
    };
    for (const auto& [words, script] : cases) {
        const std::size_t at = script_word(words);
        EXPECT_EQ(at < words.size() ? words[at] : "", script) << ::testing::PrintToString(words);
    }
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
