/*
 * Checks that execute_action hands each action kind to its own executor and returns that
 * executor's outcome. Recording app and power objects capture the calls made, and a real runtime
 * and the real clock run each action.
 */
#include "actions/execute_action.hpp"

#include <gtest/gtest.h>

#include "support/block_on.hpp"
#include "support/recording_app.hpp"
#include "support/recording_power.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

TEST(ExecuteAction, EachKindReachesItsExecutor) {
    Runtime rt(2, 2);
    testing::TempDir dir;
    auto app = std::make_shared<testing::RecordingApp>();
    auto power = std::make_shared<testing::RecordingPower>();
    ActionEnv env{rt.blocking(), app, power, dir / "scripts"};
    // Each action runs to completion under the same task name.
    auto run = [&](Action action) { return testing::block_on(rt, execute_action(env, std::move(action), "任务", real_clock())); };

    EXPECT_EQ(run(Action{Action::Notify{"t", "m"}}), (ActionOutcome{"通知已发送：t", true}));
    EXPECT_EQ(run(Action{Action::Open{"https://x"}}), (ActionOutcome{"已打开：https://x", true}));
    // Notify and open reach the app in call order, and the open call's third field is empty.
    EXPECT_EQ(app->calls(), (std::vector<testing::RecordingApp::Call>{{"notify", "t", "m"}, {"open", "https://x", ""}}));

    EXPECT_EQ(run(Action{Action::Power{PowerOp::Logoff, 0, true}}), (ActionOutcome{"已发起注销", true}));
    EXPECT_EQ(power->calls().back(), "ExitWindowsEx(0x10, 0x70000)");

    EXPECT_EQ(run(Action{Action::Program{"/bin/true", "", "", 0, false}}).ok, true);
    EXPECT_EQ(run(Action{Action::Script{ScriptShell::Bat, "exit 4", 0}}),
              (ActionOutcome{"退出码 4\n--- stdout ---\n\n--- stderr ---\n", false}));
    // Running a script creates the scripts folder named in the environment.
    EXPECT_TRUE(std::filesystem::exists(dir / "scripts"));

    // A missing backup source fails, and the detail names the source path.
    EXPECT_EQ(run(Action{BackupSpec{(dir / "none").string(), (dir / "b").string(), BackupMode::Full, 1, true, ""}}),
              (ActionOutcome{"备份源目录不存在：" + (dir / "none").string(), false}));
}

}  // namespace
}  // namespace tarvelin
