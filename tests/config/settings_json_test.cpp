/*
 * Checks how settings text is read, written and patched against fixed strings. text_outcome and
 * patch_outcome fold a result into one string, either the compact reply form of the record read or
 * "ERR:" and the fault, so each case table row is a single string comparison. The defaults are
 * pinned in both the indented file form and the one-line reply form, and odd values are read back
 * from each form. Reading faults carry a line and column, while patch faults carry a fixed prefix
 * and no position.
 */
#include <gtest/gtest.h>

#include "config/settings_json.hpp"

namespace tarvelin {
namespace {

struct Case {
    std::string input;
    std::string expected;  // the reply form of the record read, or "ERR:" and the fault
};

// Reads a whole document, not a patch, so every rule of the full reader applies, including
// trailing text and duplicate keys.
std::string text_outcome(std::string_view text) {
    auto read = settings_from_json(text);
    return read ? settings_serialize(*read) : "ERR:" + read.error();
}

// The patch text is parsed by nlohmann before the call, so every patch in the tables must be valid
// JSON; only the record rules produce "ERR:".
std::string patch_outcome(const Settings& current, std::string_view patch) {
    auto read = apply_settings_patch(current, nlohmann::json::parse(patch));
    return read ? settings_serialize(*read) : "ERR:" + read.error();
}

// The reply form of Settings{}: members in the record's order with no spaces. It is the expected
// answer for any input that sets nothing, such as "{}" or "{}" wrapped in whitespace.
const std::string kDefaultsReply =
    R"({"language":"zh-CN","autoStart":true,"startMinimized":true,"missedRunPolicy":"runOnce","selfWatchdog":true,"watchdog":{"intervalSec":5,"cooldownSec":30,"maxRestarts":5},"alert":{"enabled":false,"channel":"wecom","url":"","bodyTemplate":""},"matrix":{"remoteAssistPath":"","defaultTarget":""},"suspended":false})";

TEST(SettingsJson, FileAndReplyFormsOfTheDefaults) {
    EXPECT_EQ(settings_file_text(Settings{}),
              "{\n"
              "  \"language\": \"zh-CN\",\n"
              "  \"autoStart\": true,\n"
              "  \"startMinimized\": true,\n"
              "  \"missedRunPolicy\": \"runOnce\",\n"
              "  \"selfWatchdog\": true,\n"
              "  \"watchdog\": {\n"
              "    \"intervalSec\": 5,\n"
              "    \"cooldownSec\": 30,\n"
              "    \"maxRestarts\": 5\n"
              "  },\n"
              "  \"alert\": {\n"
              "    \"enabled\": false,\n"
              "    \"channel\": \"wecom\",\n"
              "    \"url\": \"\",\n"
              "    \"bodyTemplate\": \"\"\n"
              "  },\n"
              "  \"matrix\": {\n"
              "    \"remoteAssistPath\": \"\",\n"
              "    \"defaultTarget\": \"\"\n"
              "  },\n"
              "  \"suspended\": false\n"
              "}");
    EXPECT_EQ(settings_serialize(Settings{}), kDefaultsReply);

    Settings odd;
    odd.matrix.defaultTarget = "\u3000\x07\"\\";
    odd.alert.channel = AlertChannel::Custom;
    odd.missedRunPolicy = MissedRunPolicy::Skip;
    const std::string reply = settings_serialize(odd);
    EXPECT_NE(reply.find(R"("defaultTarget":"　\u0007\"\\")"), std::string::npos) << reply;
    EXPECT_EQ(*settings_from_json(settings_file_text(odd)), odd);
    EXPECT_EQ(*settings_from_json(reply), odd);
}

TEST(SettingsJson, ReadingRules) {
    const Case cases[] = {
        {"{}", kDefaultsReply},
        {"\r\n   {} \n", kDefaultsReply},
        // A present group is read whole; unknown keys are dropped.
        {R"({"language":"en","alert":{"url":"https://h/x"},"extra":1})",
         R"({"language":"en","autoStart":true,"startMinimized":true,"missedRunPolicy":"runOnce","selfWatchdog":true,"watchdog":{"intervalSec":5,"cooldownSec":30,"maxRestarts":5},"alert":{"enabled":false,"channel":"wecom","url":"https://h/x","bodyTemplate":""},"matrix":{"remoteAssistPath":"","defaultTarget":""},"suspended":false})"},
        {R"({"missedRunPolicy":{"skip":null},"alert":{"channel":"dingtalk"}})",
         R"({"language":"zh-CN","autoStart":true,"startMinimized":true,"missedRunPolicy":"skip","selfWatchdog":true,"watchdog":{"intervalSec":5,"cooldownSec":30,"maxRestarts":5},"alert":{"enabled":false,"channel":"dingtalk","url":"","bodyTemplate":""},"matrix":{"remoteAssistPath":"","defaultTarget":""},"suspended":false})"},
        {R"({"suspended":true} x)", "ERR:trailing characters at line 1 column 20"},
        {R"({"language":"a","language":"b"})", "ERR:duplicate field `language` at line 1 column 26"},
        {R"({"language":null})", "ERR:invalid type: null, expected a string at line 1 column 16"},
        {R"({"watchdog":{"intervalSec":-1}})", "ERR:invalid value: integer `-1`, expected u32 at line 1 column 29"},
        {R"({"watchdog":{"intervalSec":1.5}})", "ERR:invalid type: floating point `1.5`, expected u32 at line 1 column 30"},
        {R"({"missedRunPolicy":"Skip"})", "ERR:unknown variant `Skip`, expected `runOnce` or `skip` at line 1 column 25"},
        {R"(["en",false])", "ERR:invalid length 2, expected struct Settings with 9 elements at line 1 column 12"},
        {"\xEF\xBB\xBF{}", "ERR:expected value at line 1 column 1"},
        {"", "ERR:EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_outcome(c.input), c.expected) << c.input;
}

// A patch member replaces its whole top-level group. So {"alert":{"url":"x"}} resets enabled,
// channel and bodyTemplate to their defaults, even though the current record sets them. A patch
// that is null, an array or a string leaves the record as it was.
TEST(SettingsJson, PatchReplacesTopLevelMembers) {
    Settings current;
    current.alert = {true, AlertChannel::Dingtalk, "u", "b"};
    const std::string current_reply = settings_serialize(current);
    // This is the current record with only suspended changed, which shows that a patch keeps every
    // member it does not name.
    const std::string suspended_reply = [&] {
        Settings s = current;
        s.suspended = true;
        return settings_serialize(s);
    }();
    // The last case nests 200000 brackets under an unknown key. The patch must pass over it and
    // still apply "suspended" after it.
    const Case cases[] = {
        {R"({"suspended":true})", suspended_reply},
        {R"({"alert":{"url":"x"}})",
         R"({"language":"zh-CN","autoStart":true,"startMinimized":true,"missedRunPolicy":"runOnce","selfWatchdog":true,"watchdog":{"intervalSec":5,"cooldownSec":30,"maxRestarts":5},"alert":{"enabled":false,"channel":"wecom","url":"x","bodyTemplate":""},"matrix":{"remoteAssistPath":"","defaultTarget":""},"suspended":false})"},
        {"null", current_reply},
        {"[1,2]", current_reply},
        {R"("x")", current_reply},
        {R"({"language":null})", "ERR:设置格式错误：invalid type: null, expected a string"},
        {R"({"watchdog":[1,2]})", "ERR:设置格式错误：invalid length 2, expected struct WatchdogDefaults with 3 elements"},
        {R"({"watchdog":[1,2,3,4]})", "ERR:设置格式错误：invalid length 4, expected fewer elements in array"},
        {R"({"missedRunPolicy":{"skip":{}}})", "ERR:设置格式错误：invalid type: map, expected unit"},
        // Members are judged in key order: "alert" before "autoStart".
        {R"({"zz":1,"autoStart":"no","alert":5})", "ERR:设置格式错误：invalid type: integer `5`, expected struct AlertSettings"},
        // A member the record does not have is passed over where it stands, however deep.
        {R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"suspended":true})", suspended_reply},
    };
    // The message is cut to 60 characters because the deep case is about 400000 characters long.
    for (const auto& c : cases) EXPECT_EQ(patch_outcome(current, c.input), c.expected) << c.input.substr(0, 60);
}

}  // namespace
}  // namespace tarvelin
