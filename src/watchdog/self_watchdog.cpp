#include "watchdog/self_watchdog.hpp"

#include <vector>

#include "util/lowercase.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tarvelin {
namespace {

Status create_task(const SchtasksTool& schtasks, std::string_view name, const std::string& action,
                   std::vector<std::string> schedule) {
    std::vector<std::string> args{"/Create", "/TN", std::string(name), "/TR", action};
    args.insert(args.end(), schedule.begin(), schedule.end());
    auto answer = schtasks(args);
    if (!answer) return fail(answer.error());
    if (answer->exit_code == 0) return {};
    const std::string err = replace_invalid_utf8(answer->err);
    if (to_lower_unicode(err).find("already exists") != std::string::npos) return {};
    return fail("注册计划任务 " + std::string(name) + " 失败：" + std::string(trim_unicode_ws(err)));
}

// The tool splits its action text at double quotes, and a line break would end the line that
// holds it, so such a path would start something else than this program; unit files and desktop
// entries are UTF-8 text, so a path that is not could only be written as another path.
bool action_can_carry(std::string_view path) {
    if (find_utf8_fault(path)) return false;
    for (unsigned char c : path)
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    return true;
}

bool task_exists(const SchtasksTool& schtasks, std::string_view name) {
    auto answer = schtasks({"/Query", "/TN", std::string(name)});
    return answer && answer->exit_code == 0;
}

}  // namespace

Status register_self_watchdog(const std::string& exe_path, bool enable, const SchtasksTool& schtasks) {
    if (!enable) {
        for (auto name : {kSelfWatchdogLogon, kSelfWatchdogPoll}) {
            [[maybe_unused]] auto ignored = schtasks({"/Delete", "/TN", std::string(name), "/F"});
        }
        return {};
    }
    if (!action_can_carry(exe_path)) return fail(std::string(kUnsafeExePath));
    const std::string action = "\"" + exe_path + "\" --selfcheck";
    if (auto logon = create_task(schtasks, kSelfWatchdogLogon, action, {"/SC", "ONLOGON", "/F"}); !logon) {
        return logon;
    }
    return create_task(schtasks, kSelfWatchdogPoll, action, {"/SC", "MINUTE", "/F", "/MO", "5"});
}

bool self_watchdog_registered(const SchtasksTool& schtasks) {
    return task_exists(schtasks, kSelfWatchdogLogon) || task_exists(schtasks, kSelfWatchdogPoll);
}

}  // namespace tarvelin
