/*
 * Drives the settings commands through the command fixture and checks up to three views after each
 * call: the JSON answer, the settings held in memory (stored()), and the text of settings.json in
 * the test directory. Expected values start from a default Settings and go through
 * settings_serialize and settings_file_text, so the tests fix the key order and file layout those
 * helpers produce without spelling them out. The self-watchdog test swaps env.schtasks for a
 * recorder to see which tool calls a change makes and what was stored while each one ran. The
 * alert test points the alert URL at a local HttpServer.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command_fixture.hpp"
#include "config/settings_json.hpp"
#include "support/http_server.hpp"

namespace tarvelin::testing {
namespace {

using nlohmann::json;

class SettingsCommands : public CommandTest {
protected:
    std::filesystem::path file() { return dir / "settings.json"; }
    // Reads the file whole in binary mode, so line endings are compared exactly as written; a
    // missing file reads as an empty string.
    std::string file_text() {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Reads the config the commands hold in memory, not the file, so a test can tell a stored
    // value from a saved one.
    Settings stored() { return settings_snapshot(*env.state->config); }
};

TEST_F(SettingsCommands, GetAnswersTheCurrentSettingsInOrder) {
    // The comparison is on dump() text, so key order counts as well as values.
    EXPECT_EQ(ok("settings_get").dump(), settings_serialize(Settings{}));
}

TEST_F(SettingsCommands, PatchesThatAreNoObjectOrEmptyChangeNothingButRewriteTheFile) {
    // One empty object and three patches that are not objects (null, array, string); every one is
    // accepted as a no-op.
    for (const json& patch : {json::object(), json(nullptr), json::array({1}), json("x")}) {
        // Removing the file first shows that the command writes it again even when nothing
        // changes.
        std::filesystem::remove(file());
        EXPECT_EQ(ok("settings_set", {{"patch", patch}}).dump(), settings_serialize(Settings{})) << patch;
        EXPECT_EQ(file_text(), settings_file_text(Settings{}));
    }
}

TEST_F(SettingsCommands, TopLevelKeysReplaceWholeGroupsAndUnknownKeysLeaveNoTrace) {
    // A full alert group is set first so that the next patch can show a partial group does not
    // merge into it.
    ok("settings_set", {{"patch", {{"alert", {{"enabled", true}, {"channel", "custom"}, {"url", "u"}}}}}});
    // This alert group carries only url, so enabled and channel go back to their defaults; zzz is
    // unknown and is dropped.
    const auto answer = ok("settings_set", {{"patch", {{"alert", {{"url", "v"}}}, {"language", "en"}, {"zzz", 1}}}});
    // Only url and language differ from the defaults; the earlier enabled and channel values are
    // gone.
    Settings expected;
    expected.alert.url = "v";
    expected.language = "en";
    EXPECT_EQ(answer.dump(), settings_serialize(expected));
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(file_text(), settings_file_text(expected));
}

TEST_F(SettingsCommands, AWrongValueChangesNothingAndTheFirstKeyInOrderIsReported) {
    // A saved language makes the file differ from the defaults, so the unchanged file at the end
    // is meaningful.
    ok("settings_set", {{"patch", {{"language", "en"}}}});
    const auto before = file_text();
    // Each patch has exactly one bad value: a negative interval, an unknown policy text, and null
    // where a boolean is needed.
    for (const json& patch : {json{{"watchdog", {{"intervalSec", -1}}}}, json{{"missedRunPolicy", "later"}},
                              json{{"suspended", nullptr}}}) {
        EXPECT_EQ(error("settings_set", {{"patch", patch}}).rfind("设置格式错误：", 0), 0u) << patch;
    }
    // nlohmann's json object keeps its keys sorted, so alert is read before watchdog, and the
    // boolean error from alert is the one that comes back.
    const auto both = error("settings_set", {{"patch", {{"watchdog", {{"intervalSec", -1}}}, {"alert", {{"enabled", 1}}}}}});
    EXPECT_NE(both.find("boolean"), std::string::npos) << both;
    // The earlier language and the file text survive the failed patches.
    EXPECT_EQ(stored().language, "en");
    EXPECT_EQ(file_text(), before);
}

TEST_F(SettingsCommands, SetSuspendedStoresAndSaves) {
    EXPECT_EQ(ok("set_suspended", {{"suspended", true}}), nullptr);
    EXPECT_TRUE(stored().suspended);
    // After the file is deleted, setting the same value again still rewrites it, so saving does
    // not depend on a change.
    std::filesystem::remove(file());
    EXPECT_EQ(ok("set_suspended", {{"suspended", true}}), nullptr);
    EXPECT_EQ(json::parse(file_text())["suspended"], true);
    // A number for suspended is refused by argument parsing, whose message names both the argument
    // and the command.
    EXPECT_EQ(error("set_suspended", {{"suspended", 1}}).rfind("invalid args `suspended` for command `set_suspended`: ", 0),
              0u);
}

TEST_F(SettingsCommands, AChangedSelfWatchdogCreatesOrRemovesTheTasksBeforeStoring) {
    std::vector<std::vector<std::string>> calls;
    std::vector<bool> stored_at_call;  // the stored selfWatchdog while the tool runs
    bool fail_create = false;
    // Stands in for the task tool. It records each argument list together with the selfWatchdog
    // value stored at that moment, and fails every /Create once fail_create is set.
    env.schtasks = [&](const std::vector<std::string>& args) -> Result<ToolAnswer> {
        calls.push_back(args);
        stored_at_call.push_back(stored().selfWatchdog);
        if (fail_create && args[0] == "/Create") return ToolAnswer{1, "", "ERROR: Access is denied."};
        return ToolAnswer{0, "", ""};
    };
    // Reduces each call to its verb and task name (args[0] and args[2]) so the sequence can be
    // compared as text.
    const auto operation = [&] {
        std::vector<std::string> ops;
        for (const auto& c : calls) ops.push_back(c[0] + " " + c[2]);
        return ops;
    };

    // Sending true changes nothing here, and the test expects no tool call for it; only language
    // changes.
    ok("settings_set", {{"patch", {{"selfWatchdog", true}, {"language", "en"}}}});  // unchanged: no tool
    EXPECT_TRUE(calls.empty());

    ok("settings_set", {{"patch", {{"selfWatchdog", false}}}});
    // Turning it off deletes two tasks, logon first and then poll.
    EXPECT_EQ(operation(), (std::vector<std::string>{"/Delete Tarvelin Self Watchdog (Logon)",
                                                     "/Delete Tarvelin Self Watchdog (Poll)"}));
    EXPECT_EQ(stored_at_call, (std::vector<bool>{true, true})) << "the tasks change before the settings are stored";
    EXPECT_FALSE(stored().selfWatchdog);

    calls.clear();
    fail_create = true;  // a failure is only logged: the settings are stored all the same
    // While /Create fails, only the logon task is attempted, yet both the answer and the file
    // carry true.
    const auto answer = ok("settings_set", {{"patch", {{"selfWatchdog", true}}}});
    EXPECT_EQ(operation(), (std::vector<std::string>{"/Create Tarvelin Self Watchdog (Logon)"}));
    EXPECT_EQ(answer["selfWatchdog"], true);
    EXPECT_EQ(json::parse(file_text())["selfWatchdog"], true);
    ASSERT_FALSE(calls.empty());
    // Argument 4 is what the task runs: the quoted path of the executable, followed by
    // --selfcheck.
    EXPECT_EQ(calls[0][4].rfind("\"/", 0), 0u) << "the running executable's path, quoted: " << calls[0][4];
    EXPECT_TRUE(calls[0][4].ends_with("\" --selfcheck"));

    calls.clear();
    // A number for watchdog makes the whole patch unreadable, so it fails before any tool call,
    // even though selfWatchdog would have changed.
    EXPECT_FALSE(error("settings_set", {{"patch", {{"selfWatchdog", false}, {"watchdog", 1}}}}).empty());
    EXPECT_TRUE(calls.empty()) << "a patch that does not read changes nothing, the tasks included";
}

TEST_F(SettingsCommands, AppInfoReportsPortableModeAndVersion) {
    // The portable flag is set on the environment before the call; the version text is fixed in
    // the expectation.
    env.portable = true;
    EXPECT_EQ(ok("app_info").dump(), R"({"portable":true,"version":"1.0.0"})");
}

TEST_F(SettingsCommands, AlertTestSendsWithTheStoredSettingsEvenWhenDisabled) {
    // With no URL stored, the command fails before it sends anything.
    EXPECT_EQ(error("alert_test"), "告警 URL 未配置");
    HttpServer server;
    server.answer(HttpReply{200, R"({"errcode":0})", {}, false});
    // The alert is disabled, yet the test command still sends to the stored URL.
    ok("settings_set", {{"patch", {{"alert", {{"enabled", false}, {"url", server.url("/hook")}}}}}});
    const auto sent = ok("alert_test");
    EXPECT_TRUE(sent.is_string());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("这是一条测试告警消息（砚铃 Tarvelin）"), std::string::npos);

    // A 500 reply becomes an error beginning with the response prefix.
    server.answer(HttpReply{500, "down", {}, false});
    EXPECT_EQ(error("alert_test").rfind("告警响应 ", 0), 0u);
}

}  // namespace
}  // namespace tarvelin::testing
