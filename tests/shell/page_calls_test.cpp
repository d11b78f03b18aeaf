/*
 * Checks how PageCalls handles a command from a page. It first admits the call against the
 * permission table and the call's origin, then hands names without a "plugin:" prefix to the
 * fixture's own handler and plugin commands to services that act through a PageDesktop.
 * RecordingDesktop writes each service call as a line of text and answers with whatever its fields
 * hold, so a test can set an answer or a failure and then read back both the reply and the calls
 * made. The fixture's call() needs the reply to arrive before PageCalls::call returns, which holds
 * for every command tested here.
 */
#include "shell/page_calls.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

// Every call that returns a Status logs a line and then fails with `failure` when it is set. The
// dialog methods run `done` before they return, which keeps every reply synchronous. exit only
// logs and cannot fail.
class RecordingDesktop final : public PageDesktop {
public:
    // Entries appear in the order the services were called; tests compare the whole vector, so any
    // extra or missing call shows up.
    std::vector<std::string> calls;
    // Passed to the message callback as the button that was pressed; a test changes it to get
    // "Cancel".
    std::string answer = "Ok";
    // Resetting this to nullopt makes dialog|save reply null, as a cancelled save dialog would.
    std::optional<std::string> saved_path = "/tmp/out.csv";
    // With `multiple` the page gets both paths as an array; without it the test expects only the
    // first, "/tmp/a"; reset, the reply is null.
    std::optional<std::vector<std::string>> opened = std::vector<std::string>{"/tmp/a", "/tmp/b"};
    std::optional<std::string> failure;  // what the window, process and opener services answer
    // The last requests received, kept so tests can check how the page's options were parsed.
    SaveDialogRequest last_save;
    OpenDialogRequest last_open;

    void message(std::string text, std::string title, std::string buttons,
                 std::function<void(std::string)> done) override {
        calls.push_back("message " + buttons + " " + text + " [" + title + "]");
        done(answer);
    }
    void save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override {
        last_save = std::move(request);
        done(saved_path);
    }
    void open(OpenDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        last_open = std::move(request);
        done(opened);
    }
    Status window(WindowOp op) override {
        // Indexed by WindowOp's integer value, so this assumes the enum runs show, hide, minimize,
        // close, focus as 0 to 4; any other order would mislabel the lines the window test
        // expects.
        static const char* names[] = {"show", "hide", "minimize", "close", "focus"};
        return record(std::string("window ") + names[static_cast<int>(op)]);
    }
    Status set_title(const std::string& title) override { return record("title " + title); }
    // Records the code only; it never consults `failure`, so exit always goes through.
    void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
    Status restart() override { return record("restart"); }
    Status open_url(const std::string& url) override { return record("open " + url); }
    Status reveal(const std::filesystem::path& item) override { return record("reveal " + item.string()); }
    Status notify(const std::string& title, const std::string& body) override {
        return record("notify " + title + "/" + body);
    }

private:
    // The call is logged before the failure check, so a refused call still appears in `calls`.
    Status record(std::string call) {
        calls.push_back(std::move(call));
        if (failure) return fail(*failure);
        return {};
    }
};

// The text the web view is handed: the value inside {"ok": ...}, a written text taken over in its
// own buffer (a task list is megabytes), or the error text inside {"err": ...}.
TEST(ReplyText, WrapsTheAnswerAroundItsOwnText) {
    std::string written = "[{\"name\":\"备份\"}]";
    // The 1 MiB capacity gives reply_text room to wrap the text in place. It also forces heap
    // storage, so moving the string keeps the same buffer and the pointer check below can work.
    written.reserve(1 << 20);
    // The pointer is taken before the move; a reply that reuses this buffer must hand back this
    // same address.
    const char* buffer = written.data();
    const auto text = reply_text(JsonAnswer::written(std::move(written)));
    EXPECT_EQ(text, "{\"ok\":[{\"name\":\"备份\"}]}");
    EXPECT_EQ(text.data(), buffer) << "the written text was copied";

    // ordered_json keeps insertion order, so "b" stays ahead of "a" in the written text.
    EXPECT_EQ(reply_text(JsonAnswer(nlohmann::ordered_json{{"b", 1}, {"a", nullptr}})), "{\"ok\":{\"b\":1,\"a\":null}}");
    EXPECT_EQ(reply_text(JsonAnswer(nullptr)), "{\"ok\":null}");
    // The error text is written as a JSON string, with its quotes escaped.
    EXPECT_EQ(reply_text(fail("任务不存在 \"x\"")), "{\"err\":\"任务不存在 \\\"x\\\"\"}");
}

// Each test gets a fresh temp dir, desktop and PageCalls, so counters such as listener ids and
// recorded calls start empty.
struct PageCallsFixture : ::testing::Test {
    testing::TempDir dir;
    RecordingDesktop desktop;
    std::vector<std::string> own_calls;
    // The second argument is the autostart settings: the entry directory inside the temp dir and a
    // program path. The handler returns false for any name except "task_list", which lets
    // PageCalls answer "not found" for unknown commands.
    PageCalls calls{build_permission_table(), {dir / "autostart", "/opt/t/tarvelin"}, desktop,
                    [this](std::string name, json args, Reply reply) {
                        if (name != "task_list") return false;
                        own_calls.push_back(name + " " + args.dump());
                        reply(JsonAnswer(nlohmann::ordered_json::array()));
                        return true;
                    }};

    // The default origin is the main window's own page. A successful reply's text is parsed back
    // into JSON so tests compare values rather than formatting. If no reply arrives, the helper
    // reports it and returns a "no answer" error.
    Result<nlohmann::ordered_json> call(const std::string& command, json args = json::object(),
                                        CallOrigin origin = {"main", true}) {
        std::optional<Result<nlohmann::ordered_json>> answer;
        calls.call(origin, command, std::move(args), [&](Result<JsonAnswer> r) {
            if (r)
                answer.emplace(nlohmann::ordered_json::parse(r->text()));
            else
                answer.emplace(Error{r.error()});
        });
        EXPECT_TRUE(answer.has_value()) << command;
        return answer ? std::move(*answer) : Result<nlohmann::ordered_json>(fail("no answer"));
    }
    // Returns "ok" on success, so an unexpected success shows up as a mismatched string rather
    // than a crash.
    std::string error_of(const std::string& command, json args = json::object(), CallOrigin origin = {"main", true}) {
        auto r = call(command, std::move(args), origin);
        return r ? "ok" : r.error();
    }
};

// Admission comes before lookup. An unknown name from an admitted origin is "not found", and a
// remote page is refused by the ACL even for an own command. A granted plugin command that no
// service offers is also "not found".
TEST_F(PageCallsFixture, OwnCommandsGoToTheTableUnknownOnesAreNotFound) {
    EXPECT_EQ(*call("task_list"), json::array());
    // The array payload reaches the handler unchanged, as the recorded "[1,2]" shows.
    EXPECT_EQ(*call("task_list", json::array({1, 2})), json::array());  // the payload goes on as it came
    EXPECT_EQ(own_calls, (std::vector<std::string>{"task_list {}", "task_list [1,2]"}));
    EXPECT_EQ(error_of("task_lists"), "Command task_lists not found");
    EXPECT_EQ(error_of("task_list", json::object(), {"main", false}), "Command task_list not allowed by ACL");
    EXPECT_EQ(error_of("plugin:window|maximize"), "Command plugin:window|maximize not allowed by ACL");
    // Granted, but no service here offers it.
    EXPECT_EQ(error_of("plugin:tray|new"), "Command plugin:tray|new not found");
    EXPECT_EQ(error_of("plugin:window|is_visible"), "Command plugin:window|is_visible not found");
}

TEST_F(PageCallsFixture, WindowCommandsReachTheMainWindowOnly) {
    for (const char* command : {"show", "hide", "minimize", "close", "set_focus"})
        EXPECT_EQ(*call(std::string("plugin:window|") + command, {{"label", "main"}}), json(nullptr)) << command;
    EXPECT_EQ(*call("plugin:window|set_title", {{"label", "main"}, {"value", "新标题"}}), json(nullptr));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"window show", "window hide", "window minimize", "window close",
                                                       "window focus", "title 新标题"}));
    // Only the "main" label is served; any other label fails before the desktop is called.
    EXPECT_EQ(error_of("plugin:window|show", {{"label", "other"}}), "window not found");
    // A missing required argument is reported with the key, the command without its "plugin:"
    // prefix, and the reason.
    EXPECT_EQ(error_of("plugin:window|set_title", {{"label", "main"}}),
              "invalid args `value` for command `window|set_title`: command window|set_title missing required key value");
    // Service failures reach the page as their plain error text.
    desktop.failure = "no display";
    EXPECT_EQ(error_of("plugin:window|hide"), "no display");
}

TEST_F(PageCallsFixture, ProcessNotificationAndRevealServices) {
    EXPECT_TRUE(call("plugin:process|restart"));
    // The permission queries answer on their own; the expected `calls` list has no entry for them.
    EXPECT_EQ(*call("plugin:notification|is_permission_granted"), true);
    EXPECT_EQ(*call("plugin:notification|request_permission"), "granted");
    EXPECT_EQ(*call("plugin:notification|notify", {{"options", {{"title", "标题"}, {"body", "正文"}}}}), json(nullptr));
    EXPECT_EQ(*call("plugin:opener|reveal_item_in_dir", {{"path", "/var/log/syslog"}}), json(nullptr));
    EXPECT_EQ(desktop.calls,
              (std::vector<std::string>{"restart", "notify 标题/正文", "reveal /var/log/syslog"}));
    desktop.failure = "exec failed";
    EXPECT_EQ(error_of("plugin:process|restart"), "exec failed");
    // A notify with only a title still reaches the desktop, which then fails with its error.
    EXPECT_EQ(error_of("plugin:notification|notify", {{"options", {{"title", "t"}}}}), "exec failed");
    // The path check fails before the desktop is reached.
    EXPECT_EQ(error_of("plugin:opener|reveal_item_in_dir"),
              "invalid args `path` for command `opener|reveal_item_in_dir`: command opener|reveal_item_in_dir missing "
              "required key path");
}

// A payload that is not an object fails on the command's first required key. A command that takes
// no arguments accepts any payload.
TEST_F(PageCallsFixture, APayloadThatIsNoObjectFailsTheFirstKey) {
    EXPECT_EQ(error_of("plugin:event|listen", json::array({1, 2})),
              "invalid args `event` for command `event|listen`: command event|listen expected a value for key event "
              "but the IPC call used a bytes payload");
    EXPECT_EQ(error_of("plugin:dialog|save", json("x")),
              "invalid args `options` for command `dialog|save`: command dialog|save expected a value for key "
              "options but the IPC call used a bytes payload");
    EXPECT_TRUE(call("plugin:autostart|is_enabled", json::array()));  // it takes no argument
}

TEST_F(PageCallsFixture, EventListenersComeAndGo) {
    EXPECT_FALSE(calls.listeners().listened("tasks-changed"));
    auto first = call("plugin:event|listen", {{"event", "tasks-changed"}, {"handler", 1}});
    auto second = call("plugin:event|listen", {{"event", "tasks-changed"}, {"handler", 2}});
    ASSERT_TRUE(first && second);
    // Two listens on one event get distinct ids; the event counts as listened until every id has
    // been removed.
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
    // A missing title reaches the desktop as an empty string, shown as "[]" in the log.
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
    // A cancelled save replies null rather than an error.
    EXPECT_EQ(*call("plugin:dialog|save", {{"options", options}}), json(nullptr));

    EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"multiple", true}, {"title", "选择"}}}}),
              json::array({"/tmp/a", "/tmp/b"}));
    EXPECT_TRUE(desktop.last_open.multiple);
    EXPECT_EQ(desktop.last_open.title, "选择");
    // With `directory` but not `multiple`, the reply is a single path, the first one the desktop
    // returned.
    EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"directory", true}}}}), "/tmp/a");
    EXPECT_TRUE(desktop.last_open.directory);
    desktop.opened.reset();
    // The options are optional, and a dialog that returns no paths replies null.
    EXPECT_EQ(*call("plugin:dialog|open"), json(nullptr));
}

TEST_F(PageCallsFixture, StartAtLogonServiceUsesTheEntry) {
    EXPECT_EQ(*call("plugin:autostart|is_enabled"), false);
    EXPECT_EQ(*call("plugin:autostart|enable"), json(nullptr));
    // Enabling writes tarvelin.desktop into the configured directory; is_enabled follows that
    // file.
    EXPECT_TRUE(std::filesystem::exists(dir / "autostart" / "tarvelin.desktop"));
    EXPECT_EQ(*call("plugin:autostart|is_enabled"), true);
    EXPECT_EQ(*call("plugin:autostart|disable"), json(nullptr));
    EXPECT_EQ(*call("plugin:autostart|is_enabled"), false);
}

TEST_F(PageCallsFixture, OpenerOpensOnlyAddressesInItsScope) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.org"}}));
    // A URL outside the opener scope is refused before the desktop is called, so it never appears
    // in `calls`.
    EXPECT_EQ(error_of("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
              "Not allowed to open url file:///etc/passwd");
    // The code is passed through to the desktop, which logs "exit 3".
    EXPECT_TRUE(call("plugin:process|exit", {{"code", 3}}));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open https://example.org", "exit 3"}));
}

}  // namespace
}  // namespace tarvelin
