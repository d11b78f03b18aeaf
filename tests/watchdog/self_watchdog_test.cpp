/*
 * Tests registering, replacing, removing and querying the self-watchdog through a schtasks-style
 * tool. The fixture's TaskScheduler, rooted in a temporary folder, turns schtasks arguments into
 * systemd user units and autostart desktop entries, and passes each systemctl call to a callback
 * that only records it. ScriptedTool instead replays fixed answers, to check how exit codes, error
 * texts and failed calls are judged. Where the checkers are installed, the written files also go
 * through them.
 */
#include "watchdog/self_watchdog.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/user_folders.hpp"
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

// The stand-in over a temporary configuration folder; systemctl is only recorded, never run.
class SelfWatchdog : public ::testing::Test {
protected:
    // run goes straight to run_schtasks on the fixture's scheduler. tool wraps it so that code
    // taking a SchtasksTool drives that same scheduler.
    Result<ToolAnswer> run(const Args& args) { return run_schtasks(scheduler, args); }
    SchtasksTool tool() {
        return [this](const Args& args) { return run(args); };
    }

    // dir is declared first because units, entries and scheduler are initialised from it. units
    // and entries are the folders that receive the services and timers, and the desktop entries.
    testing::TempDir dir;
    fs::path units = dir / "systemd" / "user";
    fs::path entries = dir / "autostart";
    std::vector<Args> systemctl;
    TaskScheduler scheduler{dir.path(), [this](const Args& args) { systemctl.push_back(args); }};
};

TEST_F(SelfWatchdog, RegisteringWritesALogonEntryAndATimerEveryFiveMinutes) {
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus,guid=\"x\"", 1);
    ::setenv("XAUTHORITY", "/home/u/.Xauthority\xff", 1);  // not UTF-8: left out
    ::unsetenv("WAYLAND_DISPLAY");
    // With true, registration writes a logon desktop entry and a poll service with its timer. All
    // of them run the quoted program with a quoted --selfcheck.
    ASSERT_TRUE(register_self_watchdog("/opt/my app/tarvelin", true, tool()));
    const auto logon = read(entries / "tarvelin-self-watchdog-logon.desktop");
    EXPECT_NE(logon.find("\nName=Tarvelin Self Watchdog (Logon)\n"), std::string::npos) << logon;
    EXPECT_NE(logon.find("\nExec=\"/opt/my app/tarvelin\" \"--selfcheck\"\n"), std::string::npos) << logon;
    EXPECT_FALSE(fs::exists(units / "tarvelin-self-watchdog-logon.service"));

    const auto poll = read(units / "tarvelin-self-watchdog-poll.service");
    EXPECT_NE(poll.find("\nExecStart=\"/opt/my app/tarvelin\" \"--selfcheck\"\n"), std::string::npos) << poll;
    EXPECT_NE(poll.find("\nKillMode=process\n"), std::string::npos) << "what the program started outlives the unit";
    // Only variables that are set and valid UTF-8 are copied into the service, and a quote inside
    // a value gets a backslash. XAUTHORITY, with its 0xff byte, and the unset WAYLAND_DISPLAY are
    // absent.
    EXPECT_NE(poll.find("\nEnvironment=\"DISPLAY=:7\"\n"), std::string::npos) << poll;
    EXPECT_NE(poll.find("\nEnvironment=\"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus,guid=\\\"x\\\"\"\n"),
              std::string::npos)
        << poll;
    EXPECT_EQ(poll.find("XAUTHORITY"), std::string::npos) << poll;
    EXPECT_EQ(poll.find("WAYLAND_DISPLAY"), std::string::npos) << poll;
    EXPECT_EQ(poll.find("[Install]"), std::string::npos) << "the timer starts it, not the logon";
    const auto timer = read(units / "tarvelin-self-watchdog-poll.timer");
    EXPECT_NE(timer.find("\nOnCalendar=*:0/5\n"), std::string::npos) << timer;
    // The timer is enabled by a relative link in timers.target.wants, so systemctl is asked only
    // to reload and to start the timer.
    EXPECT_EQ(fs::read_symlink(units / "timers.target.wants" / "tarvelin-self-watchdog-poll.timer"),
              "../tarvelin-self-watchdog-poll.timer");
    EXPECT_EQ(systemctl, (std::vector<Args>{{"daemon-reload"}, {"start", "tarvelin-self-watchdog-poll.timer"}}));
    EXPECT_TRUE(self_watchdog_registered(tool()));

    ASSERT_TRUE(register_self_watchdog("/usr/bin/tarvelin", true, tool())) << "registering again replaces";
    EXPECT_NE(read(units / "tarvelin-self-watchdog-poll.service").find("ExecStart=\"/usr/bin/tarvelin\""),
              std::string::npos);

    // A logon unit of an earlier version goes with the task.
    fs::create_directories(units / "graphical-session.target.wants");
    fs::create_symlink("../tarvelin-self-watchdog-logon.service",
                       units / "graphical-session.target.wants" / "tarvelin-self-watchdog-logon.service");
    // With false, registration removes every file and link it made, including a logon service
    // linked into graphical-session.target.wants, and status then reports nothing registered.
    ASSERT_TRUE(register_self_watchdog("/usr/bin/tarvelin", false, tool()));
    EXPECT_FALSE(self_watchdog_registered(tool()));
    EXPECT_TRUE(fs::is_empty(units / "graphical-session.target.wants"));
    EXPECT_TRUE(fs::is_empty(units / "timers.target.wants"));
    EXPECT_TRUE(fs::is_empty(entries));
    EXPECT_FALSE(fs::exists(units / "tarvelin-self-watchdog-poll.timer"));
    ASSERT_TRUE(register_self_watchdog("/usr/bin/tarvelin", false, tool())) << "deleting nothing is no error";
}

// What a shell command writes (both streams), then "exit <code>".
std::string output_of(const std::string& command) {
    // The command's output comes back followed by "exit N" from echo $?, so callers compare
    // against "exit 0\n". If popen fails, the result is empty and never equals that.
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1; echo \"exit $?\"").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// systemd's own checker on the written units, as a user manager would load them.
std::string verify_units(const fs::path& folder, const std::vector<fs::path>& files) {
    // The runtime folder is owner-only, as XDG_RUNTIME_DIR must be. The trailing ':' in
    // SYSTEMD_UNIT_PATH keeps systemd's default search path after the test's unit folder.
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::string command = "cd '" + folder.string() + "' && XDG_RUNTIME_DIR='" + runtime.string() +
                          "' SYSTEMD_UNIT_PATH='" + (folder / "systemd" / "user").string() +
                          ":' systemd-analyze --user verify --man=no";
    for (const auto& file : files) command += " '" + file.string() + "'";
    return output_of(command);
}

bool installed(const char* tool) { return output_of(std::string("command -v ") + tool + " >/dev/null") == "exit 0\n"; }

// Every written file passes its checker without a failure or a warning.
TEST_F(SelfWatchdog, EveryWrittenFilePassesItsChecker) {
    for (const char* tool : {"systemd-analyze", "desktop-file-validate"})
        if (!installed(tool)) GTEST_SKIP() << tool << " is missing (Debian packages systemd, desktop-file-utils)";
    // Awkward but possible paths and variables: blanks, quotes, specifiers and dollars.
    const fs::path program = dir / "my $HOME %h app" / "tarvelin";
    // The checker is given an executable that really exists at the awkward path: a copy of
    // /bin/true.
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/true", program);
    ::setenv("DISPLAY", ":0", 1);
    ::setenv("XAUTHORITY", "/tmp/a b/%h/$X\"y\\z", 1);
    ASSERT_TRUE(register_self_watchdog(program.string(), true, tool()));
    EXPECT_EQ(verify_units(dir.path(), {units / "tarvelin-self-watchdog-poll.service",
                                        units / "tarvelin-self-watchdog-poll.timer"}),
              "exit 0\n");
    // In an Environment line, a % becomes %%, and a quote and a backslash each get a backslash;
    // the $ is kept.
    EXPECT_NE(read(units / "tarvelin-self-watchdog-poll.service")
                  .find("\nEnvironment=\"XAUTHORITY=/tmp/a b/%%h/$X\\\"y\\\\z\"\n"),
              std::string::npos);
    EXPECT_EQ(output_of("desktop-file-validate '" + (entries / "tarvelin-self-watchdog-logon.desktop").string() + "'"),
              "exit 0\n");
    EXPECT_NE(verify_units(dir.path(), {units / "missing.service"}), "exit 0\n") << "the checker does check";
}

TEST_F(SelfWatchdog, ThePathCannotChangeWhatTheServiceRuns) {
    // In ExecStart the backslash is doubled and % becomes %%, while the $ in the program path
    // stays single.
    ASSERT_TRUE(register_self_watchdog("/a\\b/%h/$HOME/x y", true, tool()));
    const auto poll = read(units / "tarvelin-self-watchdog-poll.service");
    EXPECT_NE(poll.find("\nExecStart=\"/a\\\\b/%%h/$HOME/x y\" \"--selfcheck\"\n"), std::string::npos) << poll;
    // /TR is split into the program and its arguments, each quoted, and a $ in an argument is
    // doubled so that systemd passes it literally.
    ASSERT_EQ(run({"/Create", "/TN", "Job", "/TR", "/bin/echo $HOME", "/SC", "MINUTE", "/F"})->exit_code, 0);
    EXPECT_NE(read(units / "job.service").find("\nExecStart=\"/bin/echo\" \"$$HOME\"\n"), std::string::npos)
        << "an argument is passed as written";
    const auto logon = read(entries / "tarvelin-self-watchdog-logon.desktop");
    // In the desktop entry one backslash becomes four and $ becomes \\$. The Exec field's quoting
    // escapes them once, and the file's string escaping doubles those backslashes again.
    EXPECT_NE(logon.find("\nExec=\"/a\\\\\\\\b/%%h/\\\\$HOME/x y\" \"--selfcheck\"\n"), std::string::npos) << logon;

    // The stand-in escapes every control character of an action it is given: CR ends a line for
    // systemd as LF does.
    const std::string injected = "\"/bin/x\rExecStart=/bin/touch /tmp/owned\r#\nz\"";
    // Carriage returns and newlines inside the action are written as \x0d and \x0a escapes, so the
    // injected text stays inside one ExecStart line.
    ASSERT_EQ(run({"/Create", "/TN", "Job", "/TR", injected, "/SC", "MINUTE", "/F"})->exit_code, 0);
    const auto job = read(units / "job.service");
    EXPECT_NE(job.find("\nExecStart=\"/bin/x\\x0dExecStart=/bin/touch /tmp/owned\\x0d#\\x0az\"\n"),
              std::string::npos)
        << job;
    for (char c : {'\r', '\t', '\v', '\f'}) EXPECT_EQ(job.find(c), std::string::npos) << int(c);
    ASSERT_EQ(run({"/Create", "/TN", "Job", "/TR", injected, "/SC", "ONLOGON", "/F"})->exit_code, 0);
    const auto entry = read(entries / "job.desktop");
    EXPECT_NE(entry.find("\nExec=\"/bin/x\\rExecStart=/bin/touch /tmp/owned\\r#\\nz\"\n"), std::string::npos)
        << entry;

    // The program's path itself cannot carry a quote, a control character or bytes that are not
    // UTF-8 through the action text: such a path is refused.
    for (const char* path : {"/a\"b/tarvelin", "/a\rb/tarvelin", "/a\nb", "/opt/caf\xe9/tarvelin"}) {
        // A path holding a quote, a control character or bytes that are not UTF-8 is refused with
        // kUnsafeExePath.
        EXPECT_EQ(register_self_watchdog(path, true, tool()).error(), kUnsafeExePath) << path;
    }
    EXPECT_TRUE(register_self_watchdog("/a\"b", false, tool())) << "removing needs no path";
}

TEST_F(SelfWatchdog, TheStandInAnswersAsTheToolDoes) {
    const Args create{"/Create", "/TN", "Job", "/TR", "\"/bin/true\"", "/SC", "ONLOGON"};
    // Creating the same logon task twice without /F answers exit 1 with an "already exists" error.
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

    // A scheduler without a user folder fails every call with kNoUserFolder, and registration
    // passes that error on.
    TaskScheduler nowhere{std::nullopt, [](const Args&) {}};
    EXPECT_EQ(run_schtasks(nowhere, {"/Query", "/TN", "Job"}).error(), kNoUserFolder);
    EXPECT_EQ(register_self_watchdog("/x", true, [&](const Args& a) { return run_schtasks(nowhere, a); }).error(),
              kNoUserFolder);
}

// A tool that answers from a script and records every call.
struct ScriptedTool {
    // calls is pushed before answering, so calls.size() - 1 indexes this call's answer. answers.at
    // throws std::out_of_range once the calls outnumber the answers.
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
    // The logon task runs at logon and the poll task every 5 minutes. Both are created with /F,
    // and /TR quotes only the program path.
    const Args logon{"/Create", "/TN", "Tarvelin Self Watchdog (Logon)", "/TR", "\"/p\" --selfcheck",
                     "/SC", "ONLOGON", "/F"};
    const Args poll{"/Create", "/TN", "Tarvelin Self Watchdog (Poll)", "/TR", "\"/p\" --selfcheck",
                    "/SC", "MINUTE", "/F", "/MO", "5"};

    // An exit 1 whose text says the task already exists, even in another letter case such as
    // "Already EXISTS", counts as success, and registration goes on to the poll task.
    ScriptedTool exists{{}, {ToolAnswer{1, "", "ERROR: Task Already EXISTS."}, ToolAnswer{0, "", ""}}};
    EXPECT_TRUE(register_self_watchdog("/p", true, exists.tool()));
    EXPECT_EQ(exists.calls, (std::vector<Args>{logon, poll}));

    // The error text is trimmed of blanks and CR LF, its invalid byte is replaced by U+FFFD, and
    // it is prefixed with the failing task's name. The first failure stops registration.
    ScriptedTool refused{{}, {ToolAnswer{5, "", "  Zugriff verweigert: already \xff exists?\r\n"}}};
    EXPECT_EQ(register_self_watchdog("/p", true, refused.tool()).error(),
              "注册计划任务 Tarvelin Self Watchdog (Logon) 失败：Zugriff verweigert: already \xEF\xBF\xBD exists?");
    EXPECT_EQ(refused.calls.size(), 1u) << "the second task is not tried";

    ScriptedTool second{{}, {ToolAnswer{0, "", ""}, ToolAnswer{1, "", "ERROR: Access is denied."}}};
    EXPECT_EQ(register_self_watchdog("/p", true, second.tool()).error(),
              "注册计划任务 Tarvelin Self Watchdog (Poll) 失败：ERROR: Access is denied.");

    // Removal ignores a call that fails to run as well as a nonzero exit, and still asks to delete
    // both tasks.
    ScriptedTool deleting{{}, {Result<ToolAnswer>(fail("gone")), ToolAnswer{1, "", "x"}}};
    EXPECT_TRUE(register_self_watchdog("/p", false, deleting.tool()));
    EXPECT_EQ(deleting.calls, (std::vector<Args>{{"/Delete", "/TN", "Tarvelin Self Watchdog (Logon)", "/F"},
                                                 {"/Delete", "/TN", "Tarvelin Self Watchdog (Poll)", "/F"}}));
}

TEST(SelfWatchdogStatus, EitherTaskCountsAndTheSecondIsAskedOnlyWhenNeeded) {
    // A first query that exits 0 is enough, and the poll task is not queried.
    ScriptedTool logon_only{{}, {ToolAnswer{0, "", ""}}};
    EXPECT_TRUE(self_watchdog_registered(logon_only.tool()));
    EXPECT_EQ(logon_only.calls, (std::vector<Args>{{"/Query", "/TN", "Tarvelin Self Watchdog (Logon)"}}));

    // A query that fails to run counts as not registered, so the poll task is asked next.
    ScriptedTool poll_only{{}, {Result<ToolAnswer>(fail("cannot start")), ToolAnswer{0, "", ""}}};
    EXPECT_TRUE(self_watchdog_registered(poll_only.tool()));
    EXPECT_EQ(poll_only.calls.size(), 2u);

    ScriptedTool none{{}, {ToolAnswer{1, "", ""}, Result<ToolAnswer>(fail("cannot start"))}};
    EXPECT_FALSE(self_watchdog_registered(none.tool()));
}

}  // namespace
}  // namespace tarvelin
