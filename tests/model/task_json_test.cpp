/*
 * Checks how a Task is read from stored text with task_from_json or from a parsed value with
 * task_from_value, and how task_serialize writes it. The text reader gives each fault a line and
 * column and reports the first fault met in the text. The value reader gives faults without a
 * place and meets keys in the parsed object's order. Round trips are checked both ways, and
 * writing is compact with members in one fixed order. Limits on nesting, number size and string
 * encoding, and the deep copies made by task_clone and action_clone, are checked as well.
 */
#include <gtest/gtest.h>

#include "model/model_json_support.hpp"

namespace tarvelin {
namespace {

using testing::kTaskHead;
using testing::kTaskHeadWritten;
using testing::task_text_outcome;
using testing::task_value_outcome;

using testing::Case;

// kTaskHead written back with every other field at its default: a retry delay of 30, onFailure
// skip, the optional fields null and the timestamps 0.
const std::string kDefaultsWritten = kTaskHeadWritten +
    R"("retryCount":0,"retryDelaySec":30,"timeoutSec":0,"alertOnFail":false,"dependsOn":[],"onFailure":"skip","watchdog":null,"nextRunAt":null,"lastRunAt":null,"lastStatus":null,"createdAt":0,"updatedAt":0})";

TEST(TaskText, AcceptedFormsWriteBackCompactInTableOrder) {
    const Case cases[] = {
        {kTaskHead + "}", kDefaultsWritten},
        {"  \r\n\t" + kTaskHead + "} \n", kDefaultsWritten},
        // Unknown keys (repeated, nested, other case) are skipped; explicit nulls of the
        // optional fields mean none.
        {kTaskHead + R"(,"kind":"x","triggerSummary":[{"deep":[1,2,{"a":null}]}],"RetryCount":5,"zz":1,"zz":2})",
         kDefaultsWritten},
        {kTaskHead + R"(,"watchdog":null,"lastStatus":null,"nextRunAt":null})", kDefaultsWritten},
        {R"({"id":"i","name":"\"\\\t\n\u0001/\u00e9\u4e2d","enabled":false,"trigger":{"kind":"weekly","time":"8","weekdays":[0,9,9]},"action":{"kind":"backup","src":"s","dest":"d","mode":"incremental","keep":0},"retryCount":4294967295,"retryDelaySec":0,"timeoutSec":7,"alertOnFail":true,"dependsOn":["b","b"],"onFailure":{"stop":null},"watchdog":{"processName":"p"},"nextRunAt":-5,"lastRunAt":9223372036854775807,"lastStatus":"fail","createdAt":-9223372036854775808,"updatedAt":2})",
         R"({"id":"i","name":"\"\\\t\n\u0001/é中","enabled":false,"trigger":{"kind":"weekly","time":"8","weekdays":[0,9,9]},"action":{"kind":"backup","src":"s","dest":"d","mode":"incremental","keep":0,"compress":true,"password":""},"retryCount":4294967295,"retryDelaySec":0,"timeoutSec":7,"alertOnFail":true,"dependsOn":["b","b"],"onFailure":"stop","watchdog":{"processName":"p","exePath":"","args":"","workdir":"","maxRestarts":5,"cooldownSec":30,"pausedUntil":null,"restartCount":0,"lastPid":null},"nextRunAt":-5,"lastRunAt":9223372036854775807,"lastStatus":"fail","createdAt":-9223372036854775808,"updatedAt":2})"},
        {kTaskHead + R"(,"watchdog":{"processName":"p","exePath":"e","args":"a","workdir":"w","maxRestarts":0,"cooldownSec":1,"pausedUntil":2,"restartCount":3,"lastPid":4}})",
         kTaskHeadWritten + R"("retryCount":0,"retryDelaySec":30,"timeoutSec":0,"alertOnFail":false,"dependsOn":[],"onFailure":"skip","watchdog":{"processName":"p","exePath":"e","args":"a","workdir":"w","maxRestarts":0,"cooldownSec":1,"pausedUntil":2,"restartCount":3,"lastPid":4},"nextRunAt":null,"lastRunAt":null,"lastStatus":null,"createdAt":0,"updatedAt":0})"},
        // Array forms: trailing values take their defaults.
        {R"(["a","n",true,{"kind":"daily","time":"09:00"},{"kind":"open","target":"x"},1,2,3,true,["d"],"stop",["p","e"]])",
         kTaskHeadWritten + R"("retryCount":1,"retryDelaySec":2,"timeoutSec":3,"alertOnFail":true,"dependsOn":["d"],"onFailure":"stop","watchdog":{"processName":"p","exePath":"e","args":"","workdir":"","maxRestarts":5,"cooldownSec":30,"pausedUntil":null,"restartCount":0,"lastPid":null},"nextRunAt":null,"lastRunAt":null,"lastStatus":null,"createdAt":0,"updatedAt":0})"},
    };
    for (const auto& c : cases) {
        // In the array form the fields follow declared order; a trailing run may be left off, and
        // a nested watchdog array likewise fills its missing tail.
        EXPECT_EQ(task_text_outcome(c.input), c.expected) << c.input;
        // What is written reads back to the same record.
        EXPECT_EQ(task_text_outcome(c.expected), c.expected);
    }
}

TEST(TaskText, FaultsCarryTheirTextAndPlace) {
    // Columns count from 1 on the fault's line. For a bad scalar they point at its last character:
    // kTaskHead is 115 characters, ,"retryCount": takes it to 129, so null ends at 133. 3.0 is
    // shown as 3, and a number past u64 is shown as the nearest double. Trigger members are
    // snake_case while Task members are camelCase, so delaySeconds is skipped as unknown and
    // delay_seconds is reported missing. A missing name is placed at the closing brace, column
    // 105, once every key has been seen.
    const Case cases[] = {
        {kTaskHead + R"(,"retryCount":null})", "invalid type: null, expected u32 at line 1 column 133"},
        {R"({"id":"a","enabled":true,"trigger":{"kind":"daily","time":"09:00"},"action":{"kind":"open","target":"x"}})",
         "missing field `name` at line 1 column 105"},
        {R"({"id":"a","retryCount":"5","trigger":{"kind":"daily","time":"09:00"}})",
         R"(invalid type: string "5", expected u32 at line 1 column 26)"},
        {R"({"id":"a","name":"n","enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
        {R"({"retryCount":"a\u3000\n\"\u0301"})",
         R"(invalid type: string "a\u{3000}\n\"\u{301}", expected u32 at line 1 column 33)"},
        {kTaskHead + R"(,"retryCount":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 139"},
        {kTaskHead + R"(,"retryCount":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 131"},
        {kTaskHead + R"(,"retryCount":3.0})", "invalid type: floating point `3`, expected u32 at line 1 column 132"},
        {kTaskHead + R"(,"retryCount":-0})", "invalid type: floating point `-0`, expected u32 at line 1 column 131"},
        {kTaskHead + R"(,"retryCount":18446744073709551616})",
         "invalid type: floating point `18446744073709552000`, expected u32 at line 1 column 149"},
        {kTaskHead + R"(,"nextRunAt":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 147"},
        {kTaskHead + R"(,"watchdog":{}})", "missing field `processName` at line 1 column 129"},
        {kTaskHead + R"(,"onFailure":"Stop"})", "unknown variant `Stop`, expected `skip` or `stop` at line 1 column 134"},
        {kTaskHead + R"(,"onFailure":{"stop":null,"skip":null}})", "expected value at line 1 column 140"},
        {kTaskHead + R"(,"onFailure":5})", "expected value at line 1 column 129"},
        {R"({"id":"a","name":"n","name":"n"})", "duplicate field `name` at line 1 column 27"},
        {kTaskHead + "} {}", "trailing characters at line 1 column 118"},
        {kTaskHead + ",}", "trailing comma at line 1 column 117"},
        {kTaskHead + R"(,"dependsOn":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 131)"},
        {R"({"id":"a","name":"n","enabled":tru,)", "expected ident at line 1 column 35"},
        {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
        {"{\"id\":\"a\",\n \"name\":5}", "invalid type: integer `5`, expected a string at line 2 column 9"},
        {"{\"id\":\"a\n\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"("task")", R"(invalid type: string "task", expected struct Task at line 1 column 6)"},
        {R"(["a","n",true])", "invalid length 3, expected struct Task with 17 elements at line 1 column 14"},
        {R"(["a","n",true,{"kind":"daily","time":"09:00"},{"kind":"open","target":"x"},0,30,0,false,[],"skip",null,null,null,null,0,0,1])",
         "trailing characters at line 1 column 123"},
        // The first fault in the text wins, a bad value before a missing key.
        {R"({"zz":1,"retryCount":-1,"enabled":"yes","id":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        // Faults inside the trigger or action show once the object is read, at its end.
        {R"({"id":"a","name":"n","enabled":true,"trigger":{"kind":"daily","time":9},"action":{"kind":"open","target":"x"}})",
         "invalid type: integer `9`, expected a string at line 1 column 71"},
        {R"({"id":"a","name":"n","enabled":true,"action":{"kind":"open","target":"x"},"trigger":{"kind":"boot","delaySeconds":30}})",
         "missing field `delay_seconds` at line 1 column 118"},
        {R"({"id":"a","name":"n","enabled":true,"trigger":{"kind":"daily","kind":"daily","time":"1"}})",
         "duplicate field `kind` at line 1 column 68"},
        {kTaskHead + R"(,"lastStatus":"\ud800"})", "unexpected end of hex escape at line 1 column 137"},
        {kTaskHead + R"(,"lastStatus":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 136"},
    };
    // The expected texts leave out the ERR: prefix, which is added here.
    for (const auto& c : cases) EXPECT_EQ(task_text_outcome(c.input), "ERR:" + c.expected) << c.input;
}

TEST(TaskValue, FaultsCarryNoPlaceAndFollowKeyOrder) {
    // nlohmann::json keeps object members in a std::map, so the value reader's first fault comes
    // from the key that sorts first, not the one written first. A map-form onFailure with two keys
    // or none gets its own message here, where the text reader gives only expected value. An
    // eighteenth array element is reported as invalid length 18 here, but as trailing characters
    // in text.
    const Case cases[] = {
        // Keys are met in byte order, so "enabled" is judged before "retryCount".
        {R"({"zz":1,"retryCount":-1,"enabled":"yes","id":"a"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"retryCount":-1,"id":"a","enabled":true})", "invalid value: integer `-1`, expected u32"},
        {kTaskHead + R"(,"retryCount":null})", "invalid type: null, expected u32"},
        {kTaskHead + R"(,"onFailure":5})", "invalid type: integer `5`, expected string or map"},
        {kTaskHead + R"(,"onFailure":{"stop":null,"skip":null}})", "invalid value: map, expected map with a single key"},
        {kTaskHead + R"(,"onFailure":{}})", "invalid value: map, expected map with a single key"},
        {kTaskHead + R"(,"onFailure":{"stop":{}}})", "invalid type: map, expected unit"},
        {R"(["a","n",true])", "invalid length 3, expected struct Task with 17 elements"},
        {R"(["a","n",true,{"kind":"daily","time":"09:00"},{"kind":"open","target":"x"},0,30,0,false,[],"skip",null,null,null,null,0,0,1])",
         "invalid length 18, expected fewer elements in array"},
        {R"("task")", R"(invalid type: string "task", expected struct Task)"},
    };
    for (const auto& c : cases) EXPECT_EQ(task_value_outcome(c.input), "ERR:" + c.expected) << c.input;
    // The value reader skips unknown keys too, and a one-key map for onFailure reads as stop.
    EXPECT_EQ(task_value_outcome(kTaskHead + R"(,"onFailure":{"stop":null},"RetryCount":9})"),
              kTaskHeadWritten + R"("retryCount":0,"retryDelaySec":30,"timeoutSec":0,"alertOnFail":false,"dependsOn":[],"onFailure":"stop","watchdog":null,"nextRunAt":null,"lastRunAt":null,"lastStatus":null,"createdAt":0,"updatedAt":0})");
}

TEST(TaskJson, WriterEscapesTextsAndReadsBackEqual) {
    // Builds a task by hand with a variant trigger and action, a watchdog and edge values such as
    // negative times and a u32-max pid. It then writes the task and checks that both readers give
    // back an equal record.
    Task task;
    task.id = "t1";
    // 16 bytes: the quote, backslash, tab, newline, bytes 0x01, 0x1f and 0x7f, the slash, the
    // letters and the three UTF-8 bytes of 中.
    task.name = std::string("q\"b\\t\tn\nc\x01\x1f/\x7f中", 16);
    task.enabled = true;
    task.trigger.kind = Trigger::Condition{{ConditionSpec::Disk{"C:", 90}}, 10, 300};
    task.action.kind = Action::Power{PowerOp::Sleep, 0, false};
    task.dependsOn = {"a", "b", "c"};
    // emplace creates the watchdog with its defaults and returns it, so only processName is set
    // here.
    task.watchdog.emplace().processName = "x.exe";
    task.watchdog->pausedUntil = -1;
    task.watchdog->lastPid = 4294967295u;
    task.lastStatus = "running";
    task.createdAt = -7;
    const std::string text = task_serialize(task);
    EXPECT_EQ(text,
              R"({"id":"t1","name":"q\"b\\t\tn\nc\u0001\u001f/)" "\x7f" R"(中","enabled":true,)"
              R"("trigger":{"kind":"condition","condition":{"ctype":"disk","drive":"C:","above":90},"duration_sec":10,"cooldown_sec":300},)"
              R"("action":{"kind":"power","op":"sleep","delay_sec":0,"force":false},"retryCount":0,"retryDelaySec":30,)"
              R"("timeoutSec":0,"alertOnFail":false,"dependsOn":["a","b","c"],"onFailure":"skip",)"
              R"("watchdog":{"processName":"x.exe","exePath":"","args":"","workdir":"","maxRestarts":5,"cooldownSec":30,"pausedUntil":-1,"restartCount":0,"lastPid":4294967295},)"
              R"("nextRunAt":null,"lastRunAt":null,"lastStatus":"running","createdAt":-7,"updatedAt":0})");
    // The text and the parsed value must each read back equal to task, so the writer and both
    // readers agree.
    auto text_read = task_from_json(text);
    ASSERT_TRUE(text_read.ok()) << text_read.error();
    EXPECT_EQ(*text_read, task);
    auto value_read = task_from_value(nlohmann::json::parse(text));
    ASSERT_TRUE(value_read.ok()) << value_read.error();
    EXPECT_EQ(*value_read, task);
}

TEST(TaskText, HostileInputsFailCleanly) {
    // 128 levels of nesting read, the 129th is refused, inside skipped values too.
    const auto nested = [](std::string_view before, int levels, std::string_view after) {
        return std::string(before) + std::string(levels, '[') + std::string(levels, ']') + std::string(after);
    };
    // The task object is itself one level, so it and 127 arrays under the skipped key zz make 128
    // and read; then id is found missing at the closing brace, column 261 = 6 + 254 + 1.
    EXPECT_EQ(task_text_outcome(nested(R"({"zz":)", 127, "}")), "ERR:missing field `id` at line 1 column 261");
    // With 128 arrays, the 129th level opens at column 134, 6 prefix characters plus 128 brackets,
    // and reading stops there however deep the input goes.
    EXPECT_EQ(task_text_outcome(nested(R"({"zz":)", 128, "}")), "ERR:recursion limit exceeded at line 1 column 134");
    EXPECT_EQ(task_text_outcome(nested(R"({"zz":)", 100000, "}")), "ERR:recursion limit exceeded at line 1 column 134");
    // The task object and the trigger object already take two levels, so 126 arrays reach 128 and
    // read. With 127 arrays the refusal comes at column 158, 31 prefix characters plus 127
    // brackets.
    EXPECT_EQ(task_text_outcome(nested(R"({"trigger":{"kind":"daily","x":)", 126, "}}")),
              "ERR:missing field `time` at line 1 column 285");
    EXPECT_EQ(task_text_outcome(nested(R"({"trigger":{"kind":"daily","x":)", 127, "}}")),
              "ERR:recursion limit exceeded at line 1 column 158");
    // A million unclosed brackets are refused at the limit, column 143 (16 prefix characters plus
    // 127 brackets), before the missing end is reached.
    EXPECT_EQ(task_text_outcome(R"({"trigger":{"x":)" + std::string(1'000'000, '[')),
              "ERR:recursion limit exceeded at line 1 column 143");
    // 300 nines still fit a double, so the value is read as floating point and refused as a u32;
    // only the message head is compared because the printed digits are long.
    EXPECT_EQ(task_text_outcome(R"({"retryCount":)" + std::string(300, '9') + "}").substr(0, 34),
              "ERR:invalid type: floating point `");
    // 5000 nines overflow a double and are reported at the last digit, 14 prefix characters plus
    // 5000.
    EXPECT_EQ(task_text_outcome(R"({"retryCount":)" + std::string(5000, '9') + "}"),
              "ERR:number out of range at line 1 column 5014");
    // Numbers under an unknown key inside trigger are still read, so 1e400 overflows at its last
    // character, column 21.
    EXPECT_EQ(task_text_outcome(R"({"trigger":{"x":1e400}})"), "ERR:number out of range at line 1 column 21");
    // The exponent overflows where its tenth digit is passed; zero or tiny numbers and
    // skipped values never do.
    EXPECT_EQ(task_text_outcome(R"({"trigger":{"a":1e2147483648}})"), "ERR:number out of range at line 1 column 28");
    // zz at the top level is skipped, and 0e… and 1e-… inside trigger come to zero rather than
    // overflow, so reading goes on to the missing kind at the closing brace.
    EXPECT_EQ(task_text_outcome(R"({"zz":1e2147483648,"trigger":{"a":0e2147483648,"b":1e-2147483648}})"),
              "ERR:missing field `kind` at line 1 column 65");
    // 0xC3 starts a two-byte UTF-8 sequence but 0x28 is not a continuation byte, so the string is
    // refused.
    EXPECT_EQ(task_text_outcome("{\"id\":\"\xC3\x28\"}"), "ERR:invalid unicode code point at line 1 column 10");
    // These three bytes encode a surrogate code point, which UTF-8 does not allow.
    EXPECT_EQ(task_text_outcome("{\"id\":\"\xED\xA0\x80\"}"), "ERR:invalid unicode code point at line 1 column 11");

    // A string of 1 MiB reads back whole.
    const std::string long_name(1 << 20, 'x');
    auto big = task_from_json(kTaskHead + R"(,"lastStatus":")" + long_name + "\"}");
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->lastStatus, long_name);

    // Every proper prefix of a valid text is a fault, never a record.
    const std::string whole = task_serialize(*big).substr(0, 400);
    // Each prefix, from empty up to 399 bytes, must be refused, so a cut-off text never yields a
    // record.
    for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(task_from_json(whole.substr(0, n)).ok()) << n;
}

TEST(TaskJson, CloneSharesNothing) {
    // Copies must be deep: changing the copy's list, watchdog and action variant, or a separately
    // cloned action, must leave the original unchanged.
    auto original = task_from_json(kTaskHead + R"(,"dependsOn":["a"],"watchdog":{"processName":"p"}})");
    ASSERT_TRUE(original.ok());
    Task copy = task_clone(*original);
    copy.dependsOn[0] = "b";
    copy.watchdog->processName = "q";
    std::get<Action::Open>(copy.action.kind).target = "y";
    Action action = action_clone(original->action);
    std::get<Action::Open>(action.kind).target = "z";
    EXPECT_EQ(original->dependsOn[0], "a");
    EXPECT_EQ(original->watchdog->processName, "p");
    EXPECT_EQ(std::get<Action::Open>(original->action.kind).target, "x");
}

}  // namespace
}  // namespace tarvelin
