/*
 * Exercises the process helpers on a POSIX system. Child::start launches a program from a spec of
 * program, arguments, optional working folder and a flag. Its wait feeds stdout and stderr chunks
 * to two callbacks until the child ends, then returns the exit code, or an error once the stop
 * token fires. start_detached launches a program in a session of its own, and find_in_path looks a
 * name up on the search path. The tests check exit codes, stream separation, descriptor
 * inheritance, stop handling and the system's error text on failure.
 */
#include "platform/child_process.hpp"

#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;

TEST(Child, StreamsArriveApartAndTheExitCodeIsRead) {
    auto child = Child::start({"/bin/sh", {"-c", "printf out; printf err >&2; exit 7"}, std::nullopt, false});
    ASSERT_TRUE(child.ok()) << child.error();
    std::string out, err;
    // The empty braces pass a default stop token that never fires, so wait runs until the child
    // exits.
    auto code = child->wait([&](std::string_view b) { out += b; }, [&](std::string_view b) { err += b; }, {});
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 7);
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");
}

// A child killed by signal 9 has no exit status; wait reports it as -1 rather than as an error.
TEST(Child, ASignalledChildReadsAsMinusOne) {
    auto child = Child::start({"/bin/sh", {"-c", "kill -9 $$"}, std::nullopt, false});
    ASSERT_TRUE(child.ok());
    auto code = child->wait([](std::string_view) {}, [](std::string_view) {}, {});
    EXPECT_EQ(code.value(), -1);
}

TEST(Child, AStopEndsAChildThatClosedItsStreamsAndKeptRunning) {
    // The child closes both its streams at once but keeps running, so end-of-stream alone cannot
    // finish the wait; only the stop can.
    auto child = Child::start({"/bin/sh", {"-c", "exec >&- 2>&-; sleep 300"}, std::nullopt, false});
    ASSERT_TRUE(child.ok());
    std::stop_source stop;
    // The stop is requested from another thread 100 ms in, while wait blocks on this one.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto code = child->wait([](std::string_view) {}, [](std::string_view) {}, stop.get_token());
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), "stopped");
}

TEST(Child, OnlyTheThreeStandardStreamsAreInherited) {
    // dup2 gives a descriptor without close-on-exec, so the child would inherit it unless start
    // closes extra descriptors itself.
    const int leaked = ::dup2(STDIN_FILENO, 50);  // not close-on-exec
    ASSERT_EQ(leaked, 50);
    // The shell probes its own fd 50 through /proc; $$ is the shell's pid.
    auto child = Child::start({"/bin/sh", {"-c", "[ -e /proc/$$/fd/50 ] && echo open || echo closed"}, std::nullopt, false});
    ASSERT_TRUE(child.ok());
    std::string out;
    auto code = child->wait([&](std::string_view b) { out += b; }, [](std::string_view) {}, {});
    ::close(leaked);
    EXPECT_EQ(code.value(), 0);
    EXPECT_EQ(out, "closed\n");
}

TEST(Child, StartFailuresGiveTheSystemsText) {
    auto missing = Child::start({"/no/such/program", {}, std::nullopt, false});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // A missing working folder yields the same ENOENT text as a missing program.
    auto bad_folder = Child::start({"/bin/true", {}, std::string("/no/such/folder"), false});
    ASSERT_FALSE(bad_folder.ok());
    EXPECT_EQ(bad_folder.error(), "No such file or directory (os error 2)");
}

TEST(StartDetached, TheProgramRunsInASessionOfItsOwnWithoutOurStreams) {
    testing::TempDir dir;
    const auto report = (dir / "report").string();
    const int leaked = ::dup2(STDIN_FILENO, 50);
    // The shell writes its pid, folder and fd 1 and 2 targets to a .tmp file, then renames it, so
    // the poll below never reads a half-written line. It then execs sleep so the process lives on.
    auto pid = start_detached({"/bin/sh",
                               {"-c", "echo $$ $(pwd) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2) > " + report +
                                          ".tmp; [ -e /proc/$$/fd/50 ] && echo leaked >> " + report + ".tmp; mv " +
                                          report + ".tmp " + report + "; exec sleep 300"},
                               dir.path().string(), false});
    ::close(leaked);
    ASSERT_TRUE(pid.ok()) << pid.error();
    // The program leads a process group of its own: ending the group ends whatever it started,
    // also when an expectation below fails first.
    const struct Ender {
        pid_t group;
        ~Ender() { ::kill(-group, SIGKILL); }
    } ender{static_cast<pid_t>(*pid)};
    std::string line;
    // Polls up to 1000 times at 10 ms, about 10 seconds in all, until the report appears.
    for (int i = 0; i < 1000 && line.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(report);
        std::getline(in, line);
    }
    // Both streams must point at /dev/null; a leaked line would come second and is not read by
    // this single getline.
    EXPECT_EQ(line, std::to_string(*pid) + " " + dir.path().string() + " /dev/null /dev/null");
    // getsid equal to the pid means the program leads a session of its own.
    EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
    // waitpid fails with -1, so the started program is not a direct child of this process.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1) << "not our child";
    ::kill(-static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE(testing::process_ended(*pid));
}

TEST(StartDetached, FailuresToStartGiveTheSystemsText) {
    testing::TempDir dir;
    struct Case {
        ChildSpec spec;
        std::string error;
    } cases[] = {
        {{"/no/such/program", {}, std::nullopt, false}, "No such file or directory (os error 2)"},
        {{dir.path().string(), {}, std::nullopt, false}, "Permission denied (os error 13)"},
        {{"/bin/true", {}, (dir / "gone").string(), false}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto started = start_detached(c.spec);
        ASSERT_FALSE(started.ok()) << c.spec.program;
        EXPECT_EQ(started.error(), c.error);
    }
}

TEST(FindInPath, FindsExecutablesOnly) {
    EXPECT_TRUE(find_in_path("sh").has_value());
    EXPECT_FALSE(find_in_path("tarvelin-no-such-tool").has_value());
}

}  // namespace
}  // namespace tarvelin
