// The real desktop shell under a private Xvfb server: the window serves its page from the asset
// table, the bridge answers commands and delivers events. Skipped when no X server can be started.
#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "gtk/desktop_session.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/recording_power.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// Runs once the page is loaded: commands, a refused service command, start at logon, events.
constexpr const char* kProbe = R"JS(
if (window.__TARVELIN__ && document.readyState === 'complete' && !window.probing) {
  window.probing = true;
  const t = window.__TARVELIN__;
  t.listen('tasks-changed', (e) => t.invoke('event_seen', e)).then(() => t.invoke('listening', {}));
  Promise.all([
    t.invoke('probe', { n: 1 }),
    t.invoke('plugin:window|maximize', {}).catch((e) => 'refused: ' + e),
    t.invoke('no_such_command').catch((e) => 'refused: ' + e),
    t.invoke('plugin:autostart|is_enabled', {}),
  ]).then((answers) => t.invoke('report', { answers, title: document.title, fromAsset: window.fromAsset === true,
                                            inlineRan: window.inlineRan === true, href: location.href }));
}
)JS";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void serve_the_page_and_check_it() {
    testing::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "no X server could be started";
    testing::TempDir dir;
    testing::use_environment(testing::user_environment(dir.path(), x.display()));
    ::setenv("WEBVIEW2_USER_DATA_FOLDER", (dir / "webview").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the display";

    const auto page = brotli(
        "<!doctype html><html><head><title>page</title><script src=\"/assets/index-test0001.js\"></script>"
        "<script>window.inlineRan = true;</script></head><body></body></html>");
    const auto script = brotli("window.fromAsset = true;");
    const AssetEntry entries[] = {{"/index.html", page}, {"/assets/index-test0001.js", script}};

    std::optional<json> report, event;
    GtkShell::Hooks hooks;
    hooks.own_commands = [&](GtkShell& app, std::string name, json args, Reply reply) {
        if (name == "probe") {
            reply(JsonAnswer(args["n"].get<int>() + 41));
        } else if (name == "listening") {
            reply(JsonAnswer(nullptr));
            (void)app.handle()->emit("tasks-changed");
        } else if (name == "event_seen" || name == "report") {
            (name == "report" ? report : event) = args;
            reply(JsonAnswer(nullptr));
            if (report && event) app.exit(0);
        } else {
            return false;
        }
        return true;
    };
    MachineServices machine{[&](const std::vector<std::string>& a) {
                                return run_schtasks(TaskScheduler{dir / "units", [](const auto&) {}}, a);
                            },
                            std::make_shared<testing::RecordingPower>()};
    GtkShell shell(build_app_context(entries), {"test"}, dir.path() / "data", std::move(machine), std::move(hooks));
    ASSERT_TRUE(shell.create_main_window());
    g_timeout_add(100, +[](gpointer s) -> gboolean {
        static_cast<GtkShell*>(s)->evaluate(kProbe);
        return G_SOURCE_CONTINUE;
    }, &shell);
    g_timeout_add_seconds(60, +[](gpointer s) -> gboolean {
        static_cast<GtkShell*>(s)->exit(1);
        return G_SOURCE_REMOVE;
    }, &shell);

    ASSERT_EQ(shell.run([](GtkShell& app) { (void)app.show(); }), 0) << "no report within 60 s";
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["answers"], json::parse(R"([42, "refused: Command plugin:window|maximize not allowed by ACL",
                                                  "refused: Command no_such_command not found", false])"));
    EXPECT_EQ((*report)["title"], "page");
    EXPECT_EQ((*report)["href"], "tarvelin://localhost/index.html");
    EXPECT_TRUE((*report)["fromAsset"]);
    EXPECT_FALSE((*report)["inlineRan"]);  // the policy sent with the page admits no other inline script
    EXPECT_EQ(*event, json::parse(R"({"event": "tasks-changed", "payload": null})"));
    EXPECT_TRUE(fs::exists(dir / "webview"));
}

// GTK stays on its display for the life of the process and ends the process once the display is
// gone: the window is tested in a child of its own, so the tests after it keep a clean main loop.
TEST(Window, ServesThePageAnswersCommandsAndDeliversEvents) {
    if (kSanitized) GTEST_SKIP() << "GTK and WebKit keep process-lifetime allocations the leak checker reports";
    EXPECT_TRUE(testing::passes_in_child(serve_the_page_and_check_it, std::chrono::seconds(90)))
        << "the window's checks failed (above)";
}

}  // namespace
}  // namespace tarvelin
