#include "shell/page_calls.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

class RecordingDesktop final : public DesktopDialogs {
public:
    std::vector<std::string> calls;
    std::string answer = "Ok";
    std::optional<std::string> saved_path = "/tmp/out.csv";
    SaveDialogRequest last_save;

    void message(std::string text, std::string title, std::string buttons,
                 std::function<void(std::string)> done) override {
        calls.push_back("message " + buttons + " " + text + " [" + title + "]");
        done(answer);
    }
    void save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override {
        last_save = std::move(request);
        done(saved_path);
    }
    void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
    Status open_url(const std::string& url) override {
        calls.push_back("open " + url);
        return {};
    }
};

struct PageCallsFixture : ::testing::Test {
    testing::TempDir dir;
    RecordingDesktop desktop;
    std::vector<std::string> own_calls;
    PageCalls calls{build_permission_table(), {dir / "autostart", "/opt/t/tarvelin"}, desktop,
                    [this](std::string name, json args, Reply reply) {
                        if (name != "task_list") return false;
                        own_calls.push_back(name + " " + args.dump());
                        reply(nlohmann::ordered_json::array());
                        return true;
                    }};

    Result<nlohmann::ordered_json> call(const std::string& command, json args = json::object(),
                                        CallOrigin origin = {"main", true}) {
        std::optional<Result<nlohmann::ordered_json>> answer;
        calls.call(origin, command, std::move(args), [&](Result<nlohmann::ordered_json> r) { answer.emplace(std::move(r)); });
        EXPECT_TRUE(answer.has_value()) << command;
        return answer ? std::move(*answer) : Result<nlohmann::ordered_json>(fail("no answer"));
    }
    std::string error_of(const std::string& command, json args = json::object(), CallOrigin origin = {"main", true}) {
        auto r = call(command, std::move(args), origin);
        return r ? "ok" : r.error();
    }
};

TEST_F(PageCallsFixture, OwnCommandsGoToTheTableUnknownOnesAreNotFound) {
    EXPECT_EQ(*call("task_list", json(nullptr)), json::array());  // a missing object becomes {}
    EXPECT_EQ(own_calls, (std::vector<std::string>{"task_list {}"}));
    EXPECT_EQ(error_of("task_lists"), "Command task_lists not found");
    EXPECT_EQ(error_of("task_list", json::object(), {"main", false}), "Command task_list not allowed by ACL");
    EXPECT_EQ(error_of("plugin:window|maximize"), "Command plugin:window|maximize not allowed by ACL");
    // Granted, but no service here offers it.
    EXPECT_EQ(error_of("plugin:tray|new"), "Command plugin:tray|new not found");
}

TEST_F(PageCallsFixture, EventListenersComeAndGo) {
    EXPECT_FALSE(calls.listeners().listened("tasks-changed"));
    auto first = call("plugin:event|listen", {{"event", "tasks-changed"}, {"handler", 1}});
    auto second = call("plugin:event|listen", {{"event", "tasks-changed"}, {"handler", 2}});
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(calls.listeners().listened("tasks-changed"));
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "tasks-changed"}, {"eventId", *first}}));
    EXPECT_TRUE(calls.listeners().listened("tasks-changed"));
    EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "tasks-changed"}, {"eventId", *second}}));
    EXPECT_FALSE(calls.listeners().listened("tasks-changed"));
    EXPECT_EQ(error_of("plugin:event|listen", {{"handler", 1}}),
              "invalid args `event` for command `event|listen`: command event|listen missing required key event");
}

TEST_F(PageCallsFixture, DialogsAnswerThroughTheDesktop) {
    EXPECT_EQ(*call("plugin:dialog|message", {{"message", "删除？"}, {"buttons", "OkCancel"}}), "Ok");
    desktop.answer = "Cancel";
    EXPECT_EQ(*call("plugin:dialog|message", {{"message", "x"}, {"buttons", "OkCancel"}, {"title", "T"}}), "Cancel");
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"message OkCancel 删除？ []", "message OkCancel x [T]"}));
    EXPECT_EQ(error_of("plugin:dialog|message", {{"message", 5}}),
              "invalid args `message` for command `dialog|message`: invalid type: number, expected a string");

    json options = {{"title", "导出"}, {"defaultPath", "logs.csv"},
                    {"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}, {{"name", "JSON"}, {"extensions", {"json"}}}}}};
    EXPECT_EQ(*call("plugin:dialog|save", {{"options", options}}), "/tmp/out.csv");
    EXPECT_EQ(desktop.last_save.title, "导出");
    EXPECT_EQ(desktop.last_save.default_path, "logs.csv");
    ASSERT_EQ(desktop.last_save.filters.size(), 2u);
    EXPECT_EQ(desktop.last_save.filters[1].extensions, std::vector<std::string>{"json"});
    desktop.saved_path.reset();
    EXPECT_EQ(*call("plugin:dialog|save", {{"options", options}}), json(nullptr));
}

TEST_F(PageCallsFixture, StartAtLogonServiceUsesTheEntry) {
    EXPECT_EQ(*call("plugin:autostart|is_enabled"), false);
    EXPECT_EQ(*call("plugin:autostart|enable"), json(nullptr));
    EXPECT_TRUE(std::filesystem::exists(dir / "autostart" / "tarvelin.desktop"));
    EXPECT_EQ(*call("plugin:autostart|is_enabled"), true);
    EXPECT_EQ(*call("plugin:autostart|disable"), json(nullptr));
    EXPECT_EQ(*call("plugin:autostart|is_enabled"), false);
}

TEST_F(PageCallsFixture, OpenerOpensOnlyAddressesInItsScope) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.org"}}));
    EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_TRUE(call("plugin:process|exit", {{"code", 3}}));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open https://example.org", "exit 3"}));
}

}  // namespace
}  // namespace tarvelin
