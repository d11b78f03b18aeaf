/*
 * Tests the power actions against a recording power interface that logs each system call as text.
 * power_execute must produce an exact sequence: open the process token, look up and enable the
 * shutdown privilege, close the token, then make the operation's own call. action_power must call
 * at once without a delay, make no call when a time-out ends its delay, and log only delayed
 * operations.
 */
#include "actions/power_action.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "clock/clock.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking.hpp"
#include "support/block_on.hpp"
#include "support/recording_power.hpp"
#include "support/test_log.hpp"

namespace tarvelin {
namespace {

using testing::RecordingPower;
using Calls = std::vector<std::string>;

// The privilege steps that come, in this order, before every operation's own call.
const Calls kPrivilege = {"OpenProcessToken(0x28)", "LookupPrivilegeValueW(SeShutdownPrivilege)",
                          "AdjustTokenPrivileges(0x7a, 19, 0x2)", "CloseHandle(0x7a)"};

// Builds an expected full sequence: the privilege steps followed by one operation call.
Calls then(std::string call) {
    auto calls = kPrivilege;
    calls.push_back(std::move(call));
    return calls;
}

// Force changes the flags for shutdown and reboot and the second argument of the sleep call, but
// not logoff. The outcome text never depends on force.
TEST(PowerExecute, EachOperationGetsItsFlagsAndText) {
    struct Case {
        PowerOp op;
        bool force;
        std::string call, detail;
    } cases[] = {
        {PowerOp::Shutdown, false, "ExitWindowsEx(0x19, 0x70000)", "已发起关机（立即生效）"},
        {PowerOp::Shutdown, true, "ExitWindowsEx(0x1d, 0x70000)", "已发起关机（立即生效）"},
        {PowerOp::Reboot, false, "ExitWindowsEx(0x12, 0x70000)", "已发起重启（立即生效）"},
        {PowerOp::Reboot, true, "ExitWindowsEx(0x16, 0x70000)", "已发起重启（立即生效）"},
        {PowerOp::Logoff, false, "ExitWindowsEx(0x10, 0x70000)", "已发起注销"},
        {PowerOp::Logoff, true, "ExitWindowsEx(0x10, 0x70000)", "已发起注销"},
        {PowerOp::Sleep, false, "SetSuspendState(FALSE, FALSE, FALSE)", "已发起休眠"},
        {PowerOp::Sleep, true, "SetSuspendState(FALSE, TRUE, FALSE)", "已发起休眠"},
    };
    // A new recording object per case keeps each case's call list separate.
    for (const auto& c : cases) {
        RecordingPower power;
        EXPECT_EQ(power_execute(power, c.op, c.force), (ActionOutcome{c.detail, true})) << c.call;
        EXPECT_EQ(power.calls(), then(c.call));
    }
}

// A failing step stops the sequence. Without a token nothing else is called, and a failed lookup
// still closes the token. An error code from the operation's call appears in the outcome in
// decimal.
TEST(PowerExecute, FailuresStopAtTheirStepWithTheirText) {
    RecordingPower no_token;
    no_token.token_fails = true;
    EXPECT_EQ(power_execute(no_token, PowerOp::Shutdown, false), (ActionOutcome{"获取进程令牌失败", false}));
    EXPECT_EQ(no_token.calls(), Calls{"OpenProcessToken(0x28)"});

    RecordingPower no_privilege;
    no_privilege.lookup_fails = true;
    EXPECT_EQ(power_execute(no_privilege, PowerOp::Reboot, false),
              (ActionOutcome{"查找 SeShutdownPrivilege 失败", false}));
    EXPECT_EQ(no_privilege.calls(),
              (Calls{"OpenProcessToken(0x28)", "LookupPrivilegeValueW(SeShutdownPrivilege)", "CloseHandle(0x7a)"}));

    RecordingPower refused;
    refused.exit_error = 1314;
    EXPECT_EQ(power_execute(refused, PowerOp::Logoff, false), (ActionOutcome{"ExitWindowsEx 失败（代码 1314）", false}));
    // The same object is reused, so exit_error stays set, but the sleep path reports only its own
    // suspend_error.
    refused.suspend_error = 4294967295u;
    EXPECT_EQ(power_execute(refused, PowerOp::Sleep, false), (ActionOutcome{"休眠失败（代码 4294967295）", false}));
}

TEST(ActionPower, WithoutDelayTheCallIsMadeAtOnce) {
    Runtime rt(2, 2);
    auto power = std::make_shared<RecordingPower>();
    auto outcome = testing::block_on(rt, action_power(rt.blocking(), power, "夜间关机", {PowerOp::Sleep, 0, false}));
    EXPECT_EQ(outcome, (ActionOutcome{"已发起休眠", true}));
    // Five calls: the four privilege steps and the sleep call.
    EXPECT_EQ(power->calls().size(), 5u);
}

// A 30-second delay raced against a 20 ms time-out: with_timeout yields no value, and not even the
// privilege steps run.
TEST(ActionPower, ATimeOutShorterThanTheDelayEndsItBeforeAnyCall) {
    Runtime rt(2, 2);
    auto power = std::make_shared<RecordingPower>();
    auto outcome = testing::block_on(
        rt, with_timeout(action_power(rt.blocking(), power, "夜间关机", {PowerOp::Shutdown, 30, true}),
                         real_clock()->sleep_for(std::chrono::milliseconds(20))));
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(power->calls().empty());
}

// Captures the log, runs one immediate and one delayed action, then looks for the delayed one's
// line by exact text, including level and target.
TEST(ActionPower, OnlyADelayIsAnnouncedInTheLog) {
    testing::TestLog log;
    ASSERT_TRUE(log.installed()) << log.error();
    Runtime rt(2, 2);
    auto power = std::make_shared<RecordingPower>();
    testing::block_on(rt, action_power(rt.blocking(), power, "立即休眠", {PowerOp::Sleep, 0, false}));
    testing::block_on(rt, with_timeout(action_power(rt.blocking(), power, "夜间重启", {PowerOp::Reboot, 45, false}),
                                       real_clock()->sleep_for(std::chrono::milliseconds(20))));

    const std::string line = " INFO tarvelin_lib::actions::power: 电源操作 重启 将在 45 秒后执行（任务：夜间重启）\n";
    const std::string logs = log.lines();
    EXPECT_NE(logs.find(line), std::string::npos) << logs;
    // The first and last positions of the phrase being equal means it occurs exactly once.
    EXPECT_EQ(logs.find("电源操作"), logs.rfind("电源操作")) << "one line, for the delayed operation only";
}

}  // namespace
}  // namespace tarvelin
