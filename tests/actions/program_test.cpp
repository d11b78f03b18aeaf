/*
 * Tests running programs and scripts as child processes on a POSIX system. ProgramAction checks
 * the outcome text of action_program: process id, exit code, trimmed stdout and stderr, and path
 * or folder faults. ScriptAction checks that action_script writes the content to a file in a
 * per-user script folder and runs it through a shell found on PATH. It also checks the folder's
 * mode and owner, and that the file is removed afterwards, even after a time-out.
 */
#include "actions/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.hpp"
#include "platform/temp_folder.hpp"
#include "runtime/blocking.hpp"
#include "support/block_on.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process id differs per run; everything else of the detail is compared exactly.
std::string without_pid(const std::string& detail) { return std::regex_replace(detail, std::regex("^PID [0-9]+ "), "PID # "); }

class ProgramAction : public ::testing::Test {
protected:
    // Runs one program action to completion on the fixture's runtime, with the other fields fixed.
    ActionOutcome run(std::string path, std::string args, std::string workdir = "") {
        Action::Program program{std::move(path), std::move(args), std::move(workdir), 0, true};
        return testing::block_on(rt, action_program(rt.blocking(), std::move(program)));
    }

    Runtime rt{2, 4};
    testing::TempDir dir;
};

// The argument string is split like a command line: double quotes group words, an empty pair gives
// an empty argument, a tab separates arguments, and a backslash before a letter stays. printf
// repeats its format for each of the five arguments.
TEST_F(ProgramAction, TheChildGetsEachArgumentAndItsOutputIsReported) {
    auto outcome = run("/usr/bin/printf", "[%s] a \"b c\" \"\"\td x\\y");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(without_pid(outcome.detail), "PID # 退出码 0\n--- stdout ---\n[a][b c][][d][x\\y]\n--- stderr ---\n");
}

// A non-zero exit fails the outcome. Each stream is trimmed at both ends, and an invalid byte on
// stderr becomes the Unicode replacement character.
TEST_F(ProgramAction, ExitCodesAndBothStreamsTrimmed) {
    auto silent = run("/bin/false", "");
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(without_pid(silent.detail), "PID # 退出码 1\n--- stdout ---\n\n--- stderr ---\n");

    auto both = run("/bin/sh", "-c \"echo '  out '; echo err >&2; printf '\\377ok' >&2; exit 3\"");
    EXPECT_FALSE(both.ok);
    EXPECT_EQ(without_pid(both.detail), "PID # 退出码 3\n--- stdout ---\nout\n--- stderr ---\nerr\n\xEF\xBF\xBDok");
}

// head writes 300000 zero bytes, which are not trimmed. The detail keeps its last 2000 characters,
// so the process id and exit code are cut off. What remains is 2000 - 16 = 1984 zero bytes and the
// 16-character stderr header, with stderr empty.
TEST_F(ProgramAction, ALongDetailKeepsOnlyItsLast2000Characters) {
    auto outcome = run("/usr/bin/head", "-c 300000 /dev/zero");
    EXPECT_TRUE(outcome.ok);
    const std::string stderr_part = "\n--- stderr ---\n";
    EXPECT_EQ(outcome.detail, std::string(2000 - stderr_part.size(), '\0') + stderr_part);
}

// Blank paths, ideographic space included, count as empty. A path with a leading space is not
// trimmed and so does not exist. The working folder must exist as given and be a folder. A folder
// or a non-executable file passed as the program fails at start with the system's error text.
TEST_F(ProgramAction, PathAndWorkingFolderFaults) {
    const auto file = (dir / "plain.txt").string();
    std::ofstream(file) << "not a program";
    struct Case {
        std::string path, workdir, detail;
    } cases[] = {
        {"", "", "程序路径为空"},
        {" \t\u3000", "", "程序路径为空"},
        {" /bin/true", "", "程序不存在： /bin/true"},
        {"/no/such/tool", "", "程序不存在：/no/such/tool"},
        {"/bin/true", file, "工作目录不存在：" + file},
        {"/bin/true", dir.path().string() + "/gone", "工作目录不存在：" + dir.path().string() + "/gone"},
        {"/bin/true", " " + dir.path().string(), "工作目录不存在： " + dir.path().string()},
        {dir.path().string(), "", "启动失败：Permission denied (os error 13)"},
        {file, "", "启动失败：Permission denied (os error 13)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.path, "", c.workdir), (ActionOutcome{c.detail, false})) << c.path;
}

// A blank working folder leaves the child in the test process's current folder, and a given folder
// becomes the child's.
TEST_F(ProgramAction, ABlankWorkingFolderLeavesOursAndAGivenOneIsUsed) {
    EXPECT_EQ(without_pid(run("/bin/pwd", "", " \t").detail),
              "PID # 退出码 0\n--- stdout ---\n" + fs::current_path().string() + "\n--- stderr ---\n");
    EXPECT_EQ(without_pid(run("/bin/pwd", "", dir.path().string()).detail),
              "PID # 退出码 0\n--- stdout ---\n" + dir.path().string() + "\n--- stderr ---\n");
}

// The shell backgrounds a sleep, writes its id to a file and waits. After the one-second time-out,
// that grandchild must have ended too.
TEST_F(ProgramAction, ATimeOutEndsTheChildAndEverythingItStarted) {
    const auto pid_file = dir / "grandchild.pid";
    Action::Program program{"/bin/sh", "-c \"sleep 300 & echo $! > " + pid_file.string() + "; wait\"", "", 0, true};
    auto outcome = testing::block_on(rt, with_timeout(action_program(rt.blocking(), program), real_clock()->sleep_for(1s)));
    EXPECT_FALSE(outcome.has_value());
    const auto pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(testing::process_ended(static_cast<std::uint32_t>(std::stoul(pid))));
}

class ScriptAction : public ::testing::Test {
protected:
    // Each run gets a fresh runtime and uses the script folder under the fixture's temporary
    // folder.
    ActionOutcome run(ScriptShell shell, std::string content) {
        Runtime rt(2, 2);
        return testing::block_on(rt, action_script(rt.blocking(), folder(), {shell, std::move(content), 0}));
    }
    fs::path folder() const { return dir / "tarvelin-scripts"; }
    bool folder_empty() const { return fs::is_empty(folder()); }

    // Puts a stand-in for a missing shell first in PATH for this test.
    void stand_in(const std::string& name, const std::string& body) {
        // PATH is saved only on the first call, so later calls prepend to the original value.
        // TearDown restores it.
        const auto bin = dir / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin / name, fs::perms::owner_all);
        if (saved_path_.empty()) saved_path_ = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    }

    testing::TempDir dir;
    std::string saved_path_;
};

// With the system shell, a bat script's streams are trimmed as for programs. The script folder
// ends with mode 0700 and is empty afterwards.
TEST_F(ScriptAction, ABatScriptRunsInTheSystemShellAndItsFileIsRemoved) {
    auto outcome = run(ScriptShell::Bat, "echo hello\necho 出错 >&2\nexit 2");
    EXPECT_EQ(outcome, (ActionOutcome{"退出码 2\n--- stdout ---\nhello\n--- stderr ---\n出错", false}));
    struct stat info {};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(folder_empty());
}

// The pwsh script echoes its arguments and copies its sixth, the script file. The test therefore
// sees the exact PowerShell switches and a name of tx- plus 32 hex digits, whose 13th is 4 and
// 17th is 8, 9, a or b. A ps1 file starts with the UTF-8 byte order mark, and a bat file gets only
// the content, passed after /C.
TEST_F(ScriptAction, ShellsGetTheirArgumentsAndFilesTheirBytes) {
    const auto copy = dir / "copy";
    stand_in("pwsh", "echo \"$@\"; cat \"$6\" > " + copy.string() + "\n");
    auto ps1 = run(ScriptShell::Ps1, "Write-Host 你好\r\n");
    EXPECT_TRUE(ps1.ok);
    EXPECT_TRUE(std::regex_search(
        ps1.detail, std::regex("^退出码 0\n--- stdout ---\n-NoProfile -NonInteractive -ExecutionPolicy Bypass -File " +
                               folder().string() + "/tx-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.ps1\n")))
        << ps1.detail;
    EXPECT_EQ(read_file(copy), "\xEF\xBB\xBFWrite-Host 你好\r\n");

    stand_in("cmd.exe", "echo \"$@\"; cat \"$2\" > " + copy.string() + "\n");
    EXPECT_TRUE(std::regex_search(run(ScriptShell::Bat, "@echo off").detail, std::regex("stdout ---\n/C /.*\\.bat\n")));
    EXPECT_EQ(read_file(copy), "@echo off");
    EXPECT_TRUE(folder_empty());
}

// With PATH holding only an empty folder, pwsh is not found. The start error is reported, and the
// script file is still removed.
TEST_F(ScriptAction, AMissingPowerShellIsAStartFailure) {
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);
    EXPECT_EQ(run(ScriptShell::Ps1, "exit 0"), (ActionOutcome{"脚本执行失败：No such file or directory (os error 2)", false}));
    EXPECT_TRUE(folder_empty());
}

// A symlink in the folder's place is refused, and a real folder open to all is closed to 0700 and
// used. When run as root, a folder owned by another user is refused, and nothing is left in it.
TEST_F(ScriptAction, AScriptFolderSomeoneElseControlsIsRefused) {
    fs::create_directory_symlink(dir.path(), folder());
    EXPECT_EQ(run(ScriptShell::Bat, "exit 0"), (ActionOutcome{"临时脚本目录创建失败", false}));
    fs::remove(folder());

    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::all);
    EXPECT_TRUE(run(ScriptShell::Bat, "exit 0").ok);
    struct stat info {};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "a folder open to others is closed before use";

    if (::geteuid() == 0) {  // a whole run with the folder handed to another user
        ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
        EXPECT_EQ(run(ScriptShell::Bat, "exit 0"), (ActionOutcome{"临时脚本目录创建失败", false}));
        EXPECT_TRUE(fs::is_empty(folder()));
    }
}

// The temporary folder is everyone's: each user's scripts have a folder of that user's own name
// there, unless the user's runtime folder (private) takes them.
TEST_F(ScriptAction, EachUserHasAScriptFolderOfTheirOwn) {
    // private_runtime_folder accepts XDG_RUNTIME_DIR only if it is absolute, owned by the given
    // user and closed to others. Otherwise script_folder_for uses the temporary folder, with the
    // user id appended to the name.
    const fs::path runtime = dir / "runtime", temp = dir / "tmp";
    fs::create_directories(runtime);
    fs::create_directories(temp);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved ? saved : "";
    const uid_t me = ::geteuid();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::permissions(runtime, fs::perms::owner_all);
    EXPECT_EQ(script_folder_for(private_runtime_folder(me), temp, me), runtime / "tarvelin-scripts");
    EXPECT_EQ(script_folder_for(private_runtime_folder(me + 1), temp, me + 1),
              temp / ("tarvelin-scripts-" + std::to_string(me + 1)))
        << "another user's runtime folder is not theirs";
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_EQ(script_folder_for(private_runtime_folder(me), temp, me), temp / ("tarvelin-scripts-" + std::to_string(me)));
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(private_runtime_folder(me), std::nullopt);
    // Restores the variable, unsetting it if it was absent before.
    if (saved) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");

    // Another user made the old shared name first, closed to everyone else: ours still run.
    fs::create_directory(temp / "tarvelin-scripts");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((temp / "tarvelin-scripts").c_str(), 65534, 65534), 0);
    }
    fs::permissions(temp / "tarvelin-scripts", fs::perms::owner_all);
    // With no runtime folder the per-user name is used, so the occupied shared name does not block
    // the run. The folder created is a real directory, owned by us, with mode 0700.
    const auto own = script_folder_for(std::nullopt, temp, me);
    Runtime rt(2, 2);
    EXPECT_EQ(testing::block_on(rt, action_script(rt.blocking(), own, {ScriptShell::Bat, "echo ran", 0})),
              (ActionOutcome{"退出码 0\n--- stdout ---\nran\n--- stderr ---\n", true}));
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, me);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// After the time-out the file disappears only once the script has ended. The test polls up to 1000
// times at 10 ms, about ten seconds in all.
TEST_F(ScriptAction, ATimeOutRemovesTheFileOnceTheScriptIsEnded) {
    Runtime rt(2, 2);
    auto outcome = testing::block_on(
        rt, with_timeout(action_script(rt.blocking(), folder(), {ScriptShell::Bat, "sleep 300", 0}), real_clock()->sleep_for(200ms)));
    EXPECT_FALSE(outcome.has_value());
    for (int i = 0; i < 1000 && !folder_empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(folder_empty());
}

}  // namespace
}  // namespace tarvelin
