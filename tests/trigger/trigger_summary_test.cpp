/*
 * Checks describe_trigger's display text for every trigger kind, using one table of triggers and
 * expected texts. The texts show that values are printed as given and are not validated.
 */
#include "trigger/trigger_summary.hpp"

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// The third field, 300, never shows in any expected text; only the spec and the duration do.
Trigger condition(ConditionSpec spec, std::uint32_t duration) {
    return {Trigger::Condition{std::move(spec), duration, 300}};
}

// Weekly days 1 to 7 each map to a day character, and others such as 0 and 9 print '?'. Monthly
// days are joined by '/', even 0 or 255. Intervals are in seconds: multiples of 3600 print as
// hours (4294965600 = 1193046 × 3600), other multiples of 60 as minutes (5400 → 90), the rest as
// seconds (90), and 0 prints as minutes.
TEST(DescribeTrigger, TextsForEveryKind) {
    const struct {
        Trigger trigger;
        std::string text;
    } cases[] = {
        {{Trigger::Once{"2030-01-02 03:04"}}, "一次性 · 2030-01-02 03:04"},
        {{Trigger::Once{" 不是时间 "}}, "一次性 ·  不是时间 "},
        {{Trigger::Daily{"8:5"}}, "每天 8:5"},
        {{Trigger::Weekly{"08:00", {1, 3, 5}}}, "每周一三五 08:00"},
        {{Trigger::Weekly{"07:00", {2, 9}}}, "每周二? 07:00"},
        {{Trigger::Weekly{"07:00", {7, 6, 4, 0}}}, "每周日六四? 07:00"},
        {{Trigger::Weekly{"", {}}}, "每周 "},
        {{Trigger::Monthly{"09:30", {1, 15}}}, "每月1/15日 09:30"},
        {{Trigger::Monthly{"09:30", {}}}, "每月日 09:30"},
        {{Trigger::Monthly{"09:30", {255, 0, 31}}}, "每月255/0/31日 09:30"},
        {{Trigger::Interval{0}}, "每 0 分钟"},
        {{Trigger::Interval{59}}, "每 59 秒"},
        {{Trigger::Interval{90}}, "每 90 秒"},
        {{Trigger::Interval{5400}}, "每 90 分钟"},
        {{Trigger::Interval{3600}}, "每 1 小时"},
        {{Trigger::Interval{7200}}, "每 2 小时"},
        {{Trigger::Interval{4294965600u}}, "每 1193046 小时"},
        {{Trigger::Boot{0}}, "开机时"},
        {{Trigger::Boot{30}}, "开机 30 秒后"},
        {{Trigger::Login{0}}, "登录时"},
        {{Trigger::Login{5}}, "登录 5 秒后"},
        {condition({ConditionSpec::Disk{"C:", 90}}, 10), "条件：磁盘 C: 占用 90%（持续 10 秒）"},
        {condition({ConditionSpec::Process{"a.exe", ProcessState::Exists}}, 0), "条件：进程 a.exe 存在（持续 0 秒）"},
        {condition({ConditionSpec::Process{"a.exe", ProcessState::Gone}}, 1), "条件：进程 a.exe 消失（持续 1 秒）"},
        {condition({ConditionSpec::File{"D:\\x.txt", FileEvent::Appear}}, 2), "条件：文件出现 D:\\x.txt（持续 2 秒）"},
        {condition({ConditionSpec::File{"/tmp/y", FileEvent::Change}}, 3), "条件：文件变化 /tmp/y（持续 3 秒）"},
        {condition({ConditionSpec::Network{"example:80", NetworkState::Up}}, 4), "条件：网络可达 example:80（持续 4 秒）"},
        {condition({ConditionSpec::Network{" h:1 ", NetworkState::Down}}, 5), "条件：网络中断  h:1 （持续 5 秒）"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_trigger(c.trigger), c.text);
}

}  // namespace
}  // namespace tarvelin
