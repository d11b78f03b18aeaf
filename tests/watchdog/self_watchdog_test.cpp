#include "watchdog/self_watchdog.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stand-in over a temporary unit folder; systemctl is only recorded, never run.
class SelfWatchdog : public ::testing::Test {
protected:
    Result<ToolAnswer> run(const Args& args) { return run_schtasks(scheduler, args); }
    SchtasksTool tool() {
        return [this](const Args& args) { return run(args); };
    }

    testing::TempDir dir;
    fs::path units = dir / "systemd" / "user";
    std::vector<Args> systemctl;
    TaskScheduler scheduler{units, [this](const Args& args) { systemctl.push_back(args); }};
};

TEST_F(SelfWatchdog, RegisteringWritesAServiceAtLogonAndATimerEveryFiveMinutes) {
    ASSERT_TRUE(register_self_watchdog("/opt/my app/tarvelin", true, tool()));
    const auto logon = read(units / "tarvelin-self-watchdog-logon.service");
    EXPECT_NE(logon.find("\nDescription=Tarvelin Self Watchdog (Logon)\n"), std::string::npos) << logon;
    EXPECT_NE(logon.find("\nExecStart=\"/opt/my app/tarvelin\" \"--selfcheck\"\n"), std::string::npos) << logon;
    EXPECT_NE(logon.find("\nAfter=graphical-session.target\n"), std::string::npos) << logon;
    EXPECT_NE(logon.find("\nWantedBy=graphical-session.target\n"), std::string::npos) << logon;
    EXPECT_EQ(fs::read_symlink(units / "graphical-session.target.wants" / "tarvelin-self-watchdog-logon.service"),
              "../tarvelin-self-watchdog-logon.service");

    const auto poll = read(units / "tarvelin-self-watchdog-poll.service");
    EXPECT_NE(poll.find("\nExecStart=\"/opt/my app/tarvelin\" \"--selfcheck\"\n"), std::string::npos) << poll;
    EXPECT_EQ(poll.find("[Install]"), std::string::npos) << "the timer starts it, not the logon";
    const auto timer = read(units / "tarvelin-self-watchdog-poll.timer");
    EXPECT_NE(timer.find("\nOnCalendar=*:0/5\n"), std::string::npos) << timer;
    EXPECT_EQ(fs::read_symlink(units / "timers.target.wants" / "tarvelin-self-watchdog-poll.timer"),
              "../tarvelin-self-watchdog-poll.timer");
    EXPECT_EQ(systemctl, (std::vector<Args>{{"daemon-reload"},
                                            {"daemon-reload"},
                                            {"start", "tarvelin-self-watchdog-poll.timer"}}));
    EXPECT_TRUE(self_watchdog_registered(tool()));

    ASSERT_TRUE(register_self_watchdog("/usr/bin/tarvelin", true, tool())) << "registering again replaces";
    EXPECT_NE(read(units / "tarvelin-self-watchdog-poll.service").find("ExecStart=\"/usr/bin/tarvelin\""),
              std::string::npos);

    ASSERT_TRUE(register_self_watchdog("/usr/bin/tarvelin", false, tool()));
    EXPECT_FALSE(self_watchdog_registered(tool()));
    EXPECT_TRUE(fs::is_empty(units / "graphical-session.target.wants"));
    EXPECT_TRUE(fs::is_empty(units / "timers.target.wants"));
    EXPECT_FALSE(fs::exists(units / "tarvelin-self-watchdog-poll.timer"));
    ASSERT_TRUE(register_self_watchdog("/usr/bin/tarvelin", false, tool())) << "deleting nothing is no error";
}

TEST_F(SelfWatchdog, ThePathCannotChangeWhatTheServiceRuns) {
    ASSERT_TRUE(register_self_watchdog("/a\\b/%h/$HOME/x y", true, tool()));
    const auto logon = read(units / "tarvelin-self-watchdog-logon.service");
    EXPECT_NE(logon.find("\nExecStart=\"/a\\\\b/%%h/$$HOME/x y\" \"--selfcheck\"\n"), std::string::npos)
        << logon;

    // The stand-in escapes every control character of an action it is given: CR ends a line for
    // systemd as LF does.
    const std::string injected = "\"/bin/x\rExecStart=/bin/touch /tmp/owned\r#\nz\"";
    ASSERT_EQ(run({"/Create", "/TN", "Job", "/TR", injected, "/SC", "ONLOGON", "/F"})->exit_code, 0);
    const auto job = read(units / "job.service");
    EXPECT_NE(job.find("\nExecStart=\"/bin/x\\x0dExecStart=/bin/touch /tmp/owned\\x0d#\\x0az\"\n"),
              std::string::npos)
        << job;
    for (char c : {'\r', '\t', '\v', '\f'}) EXPECT_EQ(job.find(c), std::string::npos) << int(c);

    // The program's path itself cannot carry a quote or a control character through the action
    // text: such a path is refused.
    for (const char* path : {"/a\"b/tarvelin", "/a\rb/tarvelin", "/a\nb"}) {
        EXPECT_EQ(register_self_watchdog(path, true, tool()).error(), kUnsafeExePath) << path;
    }
    EXPECT_TRUE(register_self_watchdog("/a\"b", false, tool())) << "removing needs no path";
}

TEST_F(SelfWatchdog, TheStandInAnswersAsTheToolDoes) {
    const Args create{"/Create", "/TN", "Job", "/TR", "\"/bin/true\"", "/SC", "ONLOGON"};
    EXPECT_EQ(run(create)->exit_code, 0);
    const auto again = run(create).value();
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

    const auto missing = run({"/Query", "/TN", "Other"}).value();
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "ERROR: The system cannot find the file specified.\n");
    EXPECT_EQ(run({"/Delete", "/TN", "Other", "/F"})->exit_code, 1);
    EXPECT_EQ(run({"/Create", "/TN", "Job", "/TR", "x", "/SC", "MINUTE", "/MO", "60", "/F"})->exit_code, 1);
    EXPECT_EQ(run({"/Create", "/TN", "Job", "/Bogus"})->err.find("ERROR: Invalid argument/option - '/Bogus'."), 0u);

    TaskScheduler nowhere{std::nullopt, [](const Args&) {}};
    EXPECT_EQ(run_schtasks(nowhere, {"/Query", "/TN", "Job"}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(register_self_watchdog("/x", true, [&](const Args& a) { return run_schtasks(nowhere, a); }).error(),
              "No such file or directory (os error 2)");
}

// A tool that answers from a script and records every call.
struct ScriptedTool {
    std::vector<Args> calls;
    std::vector<Result<ToolAnswer>> answers;
    SchtasksTool tool() {
        return [this](const Args& args) {
            calls.push_back(args);
            auto answer = answers.at(calls.size() - 1);
            return answer;
        };
    }
};

TEST(SelfWatchdogRegistration, ExitCodesAndErrorTextsDecideAsTheToolDescribesThem) {
    const Args logon{"/Create", "/TN", "Tarvelin Self Watchdog (Logon)", "/TR", "\"/p\" --selfcheck",
                     "/SC", "ONLOGON", "/F"};
    const Args poll{"/Create", "/TN", "Tarvelin Self Watchdog (Poll)", "/TR", "\"/p\" --selfcheck",
                    "/SC", "MINUTE", "/F", "/MO", "5"};

    ScriptedTool exists{{}, {ToolAnswer{1, "", "ERROR: Task Already EXISTS."}, ToolAnswer{0, "", ""}}};
    EXPECT_TRUE(register_self_watchdog("/p", true, exists.tool()));
    EXPECT_EQ(exists.calls, (std::vector<Args>{logon, poll}));

    ScriptedTool refused{{}, {ToolAnswer{5, "", "  Zugriff verweigert: already \xff exists?\r\n"}}};
    EXPECT_EQ(register_self_watchdog("/p", true, refused.tool()).error(),
              "注册计划任务 Tarvelin Self Watchdog (Logon) 失败：Zugriff verweigert: already \xEF\xBF\xBD exists?");
    EXPECT_EQ(refused.calls.size(), 1u) << "the second task is not tried";

    ScriptedTool second{{}, {ToolAnswer{0, "", ""}, ToolAnswer{1, "", "ERROR: Access is denied."}}};
    EXPECT_EQ(register_self_watchdog("/p", true, second.tool()).error(),
              "注册计划任务 Tarvelin Self Watchdog (Poll) 失败：ERROR: Access is denied.");

    ScriptedTool deleting{{}, {Result<ToolAnswer>(fail("gone")), ToolAnswer{1, "", "x"}}};
    EXPECT_TRUE(register_self_watchdog("/p", false, deleting.tool()));
    EXPECT_EQ(deleting.calls, (std::vector<Args>{{"/Delete", "/TN", "Tarvelin Self Watchdog (Logon)", "/F"},
                                                 {"/Delete", "/TN", "Tarvelin Self Watchdog (Poll)", "/F"}}));
}

TEST(SelfWatchdogStatus, EitherTaskCountsAndTheSecondIsAskedOnlyWhenNeeded) {
    ScriptedTool logon_only{{}, {ToolAnswer{0, "", ""}}};
    EXPECT_TRUE(self_watchdog_registered(logon_only.tool()));
    EXPECT_EQ(logon_only.calls, (std::vector<Args>{{"/Query", "/TN", "Tarvelin Self Watchdog (Logon)"}}));

    ScriptedTool poll_only{{}, {Result<ToolAnswer>(fail("cannot start")), ToolAnswer{0, "", ""}}};
    EXPECT_TRUE(self_watchdog_registered(poll_only.tool()));
    EXPECT_EQ(poll_only.calls.size(), 2u);

    ScriptedTool none{{}, {ToolAnswer{1, "", ""}, Result<ToolAnswer>(fail("cannot start"))}};
    EXPECT_FALSE(self_watchdog_registered(none.tool()));
}

}  // namespace
}  // namespace tarvelin
