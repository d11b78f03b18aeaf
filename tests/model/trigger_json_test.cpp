/*
 * Checks how trigger specifications are read from JSON. trigger_from_arg takes an already parsed
 * nlohmann value, trigger_from_json takes raw text, and condition_from_arg reads a lone condition.
 * Each read is judged by what trigger_serialize writes back, so a case passes only if the value
 * round-trips with fields in a fixed order and unknown keys dropped. Errors are compared as whole
 * texts, including the lists of accepted variants and, for raw text, the line and column. The tag
 * lookups tested last map kind and ctype names to the variant positions that indexed forms use.
 */
#include <gtest/gtest.h>

#include "model/model_json_support.hpp"

namespace tarvelin {
namespace {

using testing::Case;

// Folds one read and its re-serialization into a single string so a case table can compare it. The
// table's expectations show that failures come back as the error text after an ERR: prefix.
std::string trigger_outcome(std::string_view text) {
    return testing::outcome(trigger_from_arg(nlohmann::json::parse(text)), trigger_serialize);
}

TEST(TriggerJson, ReadsCommandArguments) {
    // Each case pairs input JSON with its canonical serialization or an ERR: text. Accepted forms
    // include a positional array in place of the object (["interval",60] reads as seconds 60), an
    // integer ctype inside a condition (2 reads as file), and states given as one-key maps. The
    // rejected rows pin down the rules: field names are snake_case only and kind is
    // case-sensitive. weekdays and days are u8, so 9 and 32 pass while 256 and -1 fail. seconds is
    // u32, so 4294967295 passes, 4294967296 fails and 60.0 is refused.
    const Case cases[] = {
        {R"({"time":"09:00","kind":"daily"})", R"({"kind":"daily","time":"09:00"})"},
        {R"({"kind":"once","at":"x","note":"dropped"})", R"({"kind":"once","at":"x"})"},
        {R"({"kind":"weekly","time":"8","weekdays":[0,9,9]})", R"({"kind":"weekly","time":"8","weekdays":[0,9,9]})"},
        {R"({"kind":"monthly","time":"","days":[]})", R"({"kind":"monthly","time":"","days":[]})"},
        {R"({"kind":"interval","seconds":4294967295})", R"({"kind":"interval","seconds":4294967295})"},
        {R"(["interval",60])", R"({"kind":"interval","seconds":60})"},
        {R"({"kind":"login","delay_seconds":0})", R"({"kind":"login","delay_seconds":0})"},
        // Inside a condition trigger the ctype may be a variant index; a state may be a
        // one-key object with null or {}.
        {R"({"kind":"condition","condition":{"ctype":2,"path":"p","state":"change"},"duration_sec":1,"cooldown_sec":2})",
         R"({"kind":"condition","condition":{"ctype":"file","path":"p","state":"change"},"duration_sec":1,"cooldown_sec":2})"},
        {R"({"kind":"condition","condition":{"ctype":"process","name":"a","state":{"gone":null}},"duration_sec":1,"cooldown_sec":2})",
         R"({"kind":"condition","condition":{"ctype":"process","name":"a","state":"gone"},"duration_sec":1,"cooldown_sec":2})"},
        {R"({"kind":"condition","condition":["file","p",{"appear":{}}],"duration_sec":1,"cooldown_sec":2})",
         R"({"kind":"condition","condition":{"ctype":"file","path":"p","state":"appear"},"duration_sec":1,"cooldown_sec":2})"},

        {R"({"kind":"boot","delaySeconds":30})", "ERR:missing field `delay_seconds`"},
        {R"({"kind":"condition","condition":{"ctype":"disk","drive":"C:","above":90},"durationSec":10,"cooldownSec":300})",
         "ERR:missing field `duration_sec`"},
        {R"({"kind":"Daily","time":"1"})",
         "ERR:unknown variant `Daily`, expected one of `once`, `daily`, `weekly`, `monthly`, `interval`, `boot`, `login`, `condition`"},
        {R"({"kind":1})", "ERR:invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"weekly","time":"8","weekdays":[256]})", "ERR:invalid value: integer `256`, expected u8"},
        {R"({"kind":"weekly","time":"8","weekdays":"1"})", R"(ERR:invalid type: string "1", expected a sequence)"},
        {R"({"kind":"monthly","time":"8","days":[32,-1]})", "ERR:invalid value: integer `-1`, expected u8"},
        {R"({"kind":"interval","seconds":4294967296})", "ERR:invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"interval","seconds":-1})", "ERR:invalid value: integer `-1`, expected u32"},
        {R"({"kind":"interval","seconds":60.0})", "ERR:invalid type: floating point `60`, expected u32"},
        {R"({"kind":"condition","condition":{"ctype":4},"duration_sec":1,"cooldown_sec":2})",
         "ERR:invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"kind":"condition","condition":{"ctype":"process","name":"a","state":{}},"duration_sec":1,"cooldown_sec":2})",
         "ERR:invalid value: map, expected map with a single key"},
        {R"({"kind":"condition","condition":{"ctype":"network","target":"h:1","state":"sideways"},"duration_sec":1,"cooldown_sec":2})",
         "ERR:unknown variant `sideways`, expected `up` or `down`"},
        {R"(["weekly","8"])", "ERR:invalid length 1, expected struct variant Trigger::Weekly with 2 elements"},
        {R"(["interval",60,1])", "ERR:invalid length 2, expected 1 element in sequence"},
        {"[]", "ERR:missing field `kind`"},
        {R"({"seconds":5})", "ERR:missing field `kind`"},
        {R"("daily")", R"(ERR:invalid type: string "daily", expected internally tagged enum Trigger)"},
        {"null", "ERR:invalid type: null, expected internally tagged enum Trigger"},
    };
    // The input is streamed into the failure message so that a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(trigger_outcome(c.input), c.expected) << c.input;
}

TEST(TriggerJson, DeepUnknownEntriesAreNeverDescended) {
    // 100000 nested brackets is far deeper than the text reader's recursion limit allows.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Through the parsed-value path the unknown key x is dropped without being walked, so its
    // depth never matters.
    EXPECT_EQ(trigger_outcome(R"({"kind":"daily","time":"1","x":)" + deep + "}"), R"({"kind":"daily","time":"1"})");
    // Reading the same raw text fails instead, so this path does descend into unknown values; the
    // reported column falls inside the bracket run, after the 31-character prefix.
    const auto text = trigger_from_json(R"({"kind":"daily","time":"1","x":)" + deep + "}");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "recursion limit exceeded at line 1 column 159");
}

TEST(TriggerJson, LoneConditionTakesNamesOnly) {
    // Unlike inside a trigger, a lone condition rejects the integer ctype that the trigger table
    // accepted.
    const auto by_index = condition_from_arg(nlohmann::json::parse(R"({"ctype":2,"path":"p","state":"change"})"));
    ASSERT_FALSE(by_index.ok());
    EXPECT_EQ(by_index.error(), "invalid type: integer `2`, expected variant identifier");
    // Key order in the input does not matter; state comes first here.
    const auto network = condition_from_arg(nlohmann::json::parse(R"({"state":"up","target":"h:1","ctype":"network"})"));
    ASSERT_TRUE(network.ok()) << network.error();
    EXPECT_EQ(*network, (ConditionSpec{ConditionSpec::Network{"h:1", NetworkState::Up}}));
    // above is read as a u8 like weekdays, so 256 overflows.
    const auto disk = condition_from_arg(nlohmann::json::parse(R"({"ctype":"disk","drive":"C:","above":256})"));
    ASSERT_FALSE(disk.ok());
    EXPECT_EQ(disk.error(), "invalid value: integer `256`, expected u8");
}

TEST(TriggerJson, StoredTextReadsLikeTheArgument) {
    // Leading and trailing spaces, a line break and shuffled key order are all accepted.
    const std::string text = R"( {"duration_sec":10,"kind":"condition","cooldown_sec":300,
        "condition":{"above":90,"ctype":"disk","drive":"C:"}} )";
    auto read = trigger_from_json(text);
    ASSERT_TRUE(read.ok()) << read.error();
    // Serialization fixes the key order: kind first, then condition with ctype first, then
    // duration_sec and cooldown_sec.
    EXPECT_EQ(trigger_serialize(*read),
              R"({"kind":"condition","condition":{"ctype":"disk","drive":"C:","above":90},"duration_sec":10,"cooldown_sec":300})");
    // Both readers must yield equal values for the same text.
    EXPECT_EQ(*read, *trigger_from_arg(nlohmann::json::parse(text)));
    // The raw-text reader rejects a repeated key, which a parsed value would already have
    // collapsed; column 22 is the end of the second "kind".
    const auto twice = trigger_from_json(R"({"kind":"daily","kind":"daily"})");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "duplicate field `kind` at line 1 column 22");
}

TEST(TriggerJson, TagTextsMapToVariantIndexes) {
    // condition is eighth in the kind list, so its index is 7. file is third among the ctypes, so
    // its index is 2, matching the ctype 2 accepted in the trigger table.
    EXPECT_EQ(*trigger_kind_from_str("condition"), 7u);
    EXPECT_EQ(*condition_ctype_variant_id("file"), 2u);
    EXPECT_EQ(trigger_kind_from_str("Once").error(),
              "unknown variant `Once`, expected one of `once`, `daily`, `weekly`, `monthly`, `interval`, `boot`, `login`, `condition`");
    EXPECT_EQ(condition_ctype_variant_id("cpu").error(),
              "unknown variant `cpu`, expected one of `disk`, `process`, `file`, `network`");
}

}  // namespace
}  // namespace tarvelin
