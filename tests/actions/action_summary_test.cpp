/*
 * Checks the one-line summary describe_action gives each action kind, comparing the whole text.
 * Two helpers build program and script actions with every other field fixed. Each test feeds a
 * table or a list of actions through describe_action.
 */
#include "actions/action_summary.hpp"

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// Only path and arguments vary here; the working folder, the zero and the true flag are the same
// in every case.
Action program(std::string path, std::string args) { return Action{Action::Program{path, args, "", 0, true}}; }
Action script(ScriptShell shell, std::string content) { return Action{Action::Script{shell, content, 0}}; }

// The name is the last non-empty path component, with slashes or backslashes as separators, and a
// trailing "." is skipped, so "a\\b\\." gives "b". A path without such a name (a drive, a root, a
// share root, one ending in "..") is shown whole. Blank arguments are dropped, and others are
// appended after one space unchanged, inner and trailing spaces included.
TEST(DescribeAction, ProgramsAreNamedByTheirLastPathComponent) {
    struct Case {
        std::string path, args, summary;
    } cases[] = {
        {"C:\\Tools\\sync.exe", " \t", "运行 sync.exe"},
        {"C:\\Tools\\sync.exe", "-v  now ", "运行 sync.exe -v  now "},
        {"C:\\Tools\\", "", "运行 Tools"},
        {"C:/Tools//run.exe", "", "运行 run.exe"},
        {"/usr/bin/./env", "", "运行 env"},
        {"a\\b\\.", "", "运行 b"},
        {"", "", "运行 "},
        {"C:", "", "运行 C:"},
        {"C:\\", "", "运行 C:\\"},
        {"/", "", "运行 /"},
        {"D:\\apps\\..", "", "运行 D:\\apps\\.."},
        {"\\\\server\\share\\", "", "运行 \\\\server\\share\\"},
        {"\\\\server\\share\\tool.exe", "", "运行 tool.exe"},
        {"tool", "x", "运行 tool x"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_action(program(c.path, c.args)), c.summary) << c.path;
}

// The first non-blank line is trimmed at its start and cut to 24 characters, not bytes. The
// 26-character Chinese line keeps 24. The carriage return before a newline is dropped. An
// all-blank script leaves only the shell tag and a space.
TEST(DescribeAction, ScriptsShowTheirFirstNonBlankLineCutTo24Characters) {
    EXPECT_EQ(describe_action(script(ScriptShell::Bat, "\n\n  echo hello world this is long text")),
              "脚本(bat) echo hello world this is");
    EXPECT_EQ(describe_action(script(ScriptShell::Ps1, "\r\n  \n\t\n")), "脚本(ps1) ");
    EXPECT_EQ(describe_action(script(ScriptShell::Ps1, "  \r\nWrite-Host 你好\r\nexit")), "脚本(ps1) Write-Host 你好");
    EXPECT_EQ(describe_action(script(ScriptShell::Bat, "一二三四五六七八九十一二三四五六七八九十一二三四五六")),
              "脚本(bat) 一二三四五六七八九十一二三四五六七八九十一二三四");
}

// Power summaries show the delay only when it is above zero and ignore the force flag. Open keeps
// its target untrimmed. Backups name their mode and both folders, whatever the count or password.
TEST(DescribeAction, OtherKinds) {
    EXPECT_EQ(describe_action(Action{Action::Power{PowerOp::Shutdown, 30, false}}), "关机（30 秒后）");
    EXPECT_EQ(describe_action(Action{Action::Power{PowerOp::Sleep, 0, true}}), "休眠");
    EXPECT_EQ(describe_action(Action{Action::Power{PowerOp::Logoff, 0, false}}), "注销");
    EXPECT_EQ(describe_action(Action{Action::Power{PowerOp::Reboot, 1, false}}), "重启（1 秒后）");
    EXPECT_EQ(describe_action(Action{Action::Notify{"喝水", "body"}}), "提醒：喝水");
    EXPECT_EQ(describe_action(Action{Action::Open{" https://a.example "}}), "打开  https://a.example ");
    EXPECT_EQ(describe_action(Action{BackupSpec{"D:\\data", "E:\\bak", BackupMode::Full, 3, true, ""}}),
              "全量备份 D:\\data → E:\\bak");
    EXPECT_EQ(describe_action(Action{BackupSpec{"/src", "/dst", BackupMode::Incremental, 0, true, "pw"}}),
              "增量备份 /src → /dst");
}

}  // namespace
}  // namespace tarvelin
