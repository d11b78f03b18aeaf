/*
 * Builds the one-line summary of a trigger by visiting its variant with one lambda per
 * alternative. The weekly, monthly, interval, start-delay and condition kinds go through the small
 * helpers above, which format their lists and numbers. No state is kept, so the calls can come in
 * any order.
 */
#include "trigger/trigger_summary.hpp"

#include <string_view>

#include "util/overloaded.hpp"

namespace tarvelin {
namespace {

std::string weekday_names(const std::vector<std::uint8_t>& weekdays) {
    static constexpr std::string_view kNames[] = {"一", "二", "三", "四", "五", "六", "日"};
    std::string out;
    // Weekday 1 takes the first name and 7 the last, with no separator between names. Any value
    // outside 1..7 shows as '?', so {1, 3, 9} gives the first name, the third name, then '?'.
    for (std::uint8_t d : weekdays) out += d >= 1 && d <= 7 ? kNames[d - 1] : "?";
    return out;
}

std::string day_numbers(const std::vector<std::uint8_t>& days) {
    std::string out;
    for (std::size_t i = 0; i < days.size(); ++i) {
        // A '/' goes only between days, so {1, 15, 31} gives "1/15/31". An empty list gives an
        // empty string, which leaves nothing between the monthly prefix and its suffix.
        if (i > 0) out += '/';
        out += std::to_string(days[i]);
    }
    return out;
}

std::string interval_text(std::uint32_t seconds) {
    // Whole hours win over minutes: 7200 gives 2 hours, 5400 falls to 90 minutes and 90 falls to
    // seconds. The >= 3600 test keeps 0 out of the hour branch, so 0 reads as 0 minutes.
    if (seconds >= 3600 && seconds % 3600 == 0) return "每 " + std::to_string(seconds / 3600) + " 小时";
    if (seconds % 60 == 0) return "每 " + std::to_string(seconds / 60) + " 分钟";
    return "每 " + std::to_string(seconds) + " 秒";
}

std::string delayed_text(std::uint32_t delay, std::string_view what) {
    // A zero delay reads as the event itself with its suffix; any other delay puts the count of
    // seconds after it.
    if (delay == 0) return std::string(what) + "时";
    return std::string(what) + " " + std::to_string(delay) + " 秒后";
}

std::string condition_text(const ConditionSpec& condition) {
    return std::visit(
        Overloaded{
            [](const ConditionSpec::Disk& c) {
                return "磁盘 " + c.drive + " 占用 " + std::to_string(c.above) + "%";
            },
            [](const ConditionSpec::Process& c) {
                // Every state other than Exists gets the second wording. The same holds for file
                // states other than Appear and network states other than Up.
                return "进程 " + c.name + (c.state == ProcessState::Exists ? " 存在" : " 消失");
            },
            [](const ConditionSpec::File& c) {
                return (c.state == FileEvent::Appear ? "文件出现 " : "文件变化 ") + c.path;
            },
            [](const ConditionSpec::Network& c) {
                return (c.state == NetworkState::Up ? "网络可达 " : "网络中断 ") + c.target;
            },
        },
        condition.kind);
}

}  // namespace

std::string describe_trigger(const Trigger& trigger) {
    return std::visit(
        Overloaded{
            [](const Trigger::Once& t) { return "一次性 · " + t.at; },
            [](const Trigger::Daily& t) { return "每天 " + t.time; },
            [](const Trigger::Weekly& t) { return "每周" + weekday_names(t.weekdays) + " " + t.time; },
            [](const Trigger::Monthly& t) { return "每月" + day_numbers(t.days) + "日 " + t.time; },
            [](const Trigger::Interval& t) { return interval_text(t.seconds); },
            [](const Trigger::Boot& t) { return delayed_text(t.delay_seconds, "开机"); },
            [](const Trigger::Login& t) { return delayed_text(t.delay_seconds, "登录"); },
            [](const Trigger::Condition& t) {
                // The duration is always printed in plain seconds, with no conversion to minutes
                // or hours as interval_text does.
                return "条件：" + condition_text(t.condition) + "（持续 " + std::to_string(t.duration_sec) + " 秒）";
            },
        },
        trigger.kind);
}

}  // namespace tarvelin
