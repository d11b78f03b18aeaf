#pragma once
// The two scheduled tasks that start the program again ("--selfcheck") when it is not running:
// one at logon, one every 5 minutes.
#include <string>
#include <string_view>

#include "platform/scheduled_tasks.hpp"
#include "util/result.hpp"

namespace tarvelin {

inline constexpr std::string_view kSelfWatchdogLogon = "Tarvelin Self Watchdog (Logon)";
inline constexpr std::string_view kSelfWatchdogPoll = "Tarvelin Self Watchdog (Poll)";

// enable: creates (replaces) both tasks, Logon first; the first failure stops with the tool's
// start error or "注册计划任务 {} 失败：{}". A path that the quoted action text cannot carry whole
// (a double quote, a control character or bytes that are not UTF-8) is refused before the tool
// runs. Not enable:
// deletes both; never fails. Blocking.
Status register_self_watchdog(const std::string& exe_path, bool enable, const SchtasksTool& schtasks);

// The body of watchdog_self_status: whether either task exists (Logon asked first). Blocking;
// every failure counts as "not registered".
bool self_watchdog_registered(const SchtasksTool& schtasks);

inline constexpr std::string_view kUnsafeExePath = "程序路径含有引号、控制字符或非 UTF-8 字节，无法安全写入自看门狗计划任务";

}  // namespace tarvelin
