/*
 * Carries out power actions. action_power first waits out an optional delay on a timer in the
 * calling coroutine. It then runs power_execute on the blocking pool, which enables the shutdown
 * privilege on the process token and then makes the exit or suspend call. On failure, the outcome
 * texts carry the system's error code.
 */
#include "actions/power_action.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "runtime/blocking.hpp"

namespace tarvelin {
namespace {

ActionOutcome exit_windows(PowerCalls& calls, std::uint32_t flags, std::string success) {
    // Every operation passes the same legacy-API reason constant.
    const auto done = calls.exit_windows_ex(flags, kShtdnReasonMajorLegacyApi);
    if (!done.ok) return {"ExitWindowsEx 失败（代码 " + std::to_string(done.error) + "）", false};
    return {std::move(success), true};
}

}  // namespace

std::string_view power_name(PowerOp op) {
    switch (op) {
        case PowerOp::Shutdown: return "关机";
        case PowerOp::Reboot: return "重启";
        case PowerOp::Logoff: return "注销";
        case PowerOp::Sleep: return "休眠";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

ActionOutcome power_execute(PowerCalls& calls, PowerOp op, bool force) {
    const auto token = calls.open_process_token(kTokenAdjustPrivileges | kTokenQuery);
    if (!token) return {"获取进程令牌失败", false};
    const auto luid = calls.lookup_privilege_value(kShutdownPrivilege);
    if (!luid) {
        // The token is closed on this path too, so no handle stays open when the lookup fails.
        calls.close_handle(*token);
        return {"查找 SeShutdownPrivilege 失败", false};
    }
    calls.adjust_token_privileges(*token, *luid, kSePrivilegeEnabled);
    calls.close_handle(*token);

    // force adds the force flag only for shutdown and reboot; all three exit calls carry
    // force-if-hung.
    const std::uint32_t forced = force ? kEwxForce : 0;
    switch (op) {
        case PowerOp::Shutdown:
            return exit_windows(calls, kEwxShutdown | kEwxPoweroff | kEwxForceIfHung | forced, "已发起关机（立即生效）");
        case PowerOp::Reboot:
            return exit_windows(calls, kEwxReboot | kEwxForceIfHung | forced, "已发起重启（立即生效）");
        case PowerOp::Logoff:
            return exit_windows(calls, kEwxLogoff | kEwxForceIfHung, "已发起注销");
        case PowerOp::Sleep: {
            // Sleep does not go through exit_windows; force goes to the suspend call instead.
            const auto done = calls.set_suspend_state(false, force, false);
            if (!done.ok) return {"休眠失败（代码 " + std::to_string(done.error) + "）", false};
            return {"已发起休眠", true};
        }
    }
    return {"", false};
}

asio::awaitable<ActionOutcome> action_power(BlockingPool& blocking, std::shared_ptr<PowerCalls> calls,
                                            std::string task_name, Action::Power power) {
    // Only a positive delay waits. The timer runs on the coroutine's own executor, so the delay
    // holds no pool thread.
    if (power.delay_sec > 0) {
        log_info("tarvelin_lib::actions::power", "电源操作 " + std::string(power_name(power.op)) + " 将在 " +
                                                     std::to_string(power.delay_sec) + " 秒后执行（任务：" +
                                                     task_name + "）");
        // A cancelled wait (the task's time-out) unwinds here, before any power call.
        asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::seconds(power.delay_sec));
        co_await delay.async_wait(asio::use_awaitable);
    }
    // The job shares ownership of the power calls and copies op and force, so it needs nothing
    // from the coroutine frame.
    auto job = [calls, op = power.op, force = power.force] { return power_execute(*calls, op, force); };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    co_return outcome.value_or(ActionOutcome{"电源线程异常", false});
}

}  // namespace tarvelin
