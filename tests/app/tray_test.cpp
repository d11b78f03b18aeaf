#include "app/tray.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/recording_shell.hpp"
#include "config/config_store.hpp"
#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using Ops = std::vector<std::string>;

struct TrayFixture : ::testing::Test {
    testing::TempDir dir;
    testing::RecordingShell shell{dir.path()};

    void with_settings(Settings settings) {
        shell.manage(std::make_shared<AppState>(
            AppState{nullptr, std::make_shared<ConfigStore>(dir / "settings.json", std::move(settings))}));
    }
    std::string settings_file() {
        std::ifstream in(dir / "settings.json");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Every line logged in the test's folder.
    std::string logged() {
        std::string lines;
        for (const auto& file : std::filesystem::directory_iterator(dir / "logs")) {
            std::ifstream in(file.path());
            lines.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return lines;
    }
};

TEST_F(TrayFixture, StartShowsTheWindowUnlessAHiddenStartWasAsked) {
    struct Case {
        bool start_minimized;
        std::vector<std::string> args;
        Ops ops;
    } cases[] = {
        {false, {"tarvelin"}, {"show", "focus"}},
        {true, {"tarvelin"}, {}},
        {false, {"tarvelin", "--minimized"}, {}},
        {false, {"tarvelin", "--Minimized"}, {"show", "focus"}},
        {false, {"tarvelin", "--minimized=1"}, {"show", "focus"}},
    };
    // Without a tray host nothing could bring a hidden window back: a hidden start waits a while
    // for one and shows the window when none has come.
    const Ops waiting{"wait " + std::to_string(kTrayHostGrace.count())};
    for (bool host : {true, false}) {
        shell.tray_host = host;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.back() + (host ? " with a tray host" : " without a tray host"));
            Settings settings;
            settings.startMinimized = c.start_minimized;
            with_settings(settings);
            shell.args = c.args;
            shell.ops.clear();
            shell.shown = false;  // the window is made hidden
            shell.no_tray_host = nullptr;
            show_main_window_at_start(shell);
            if (host || !c.ops.empty()) {
                EXPECT_EQ(shell.ops, c.ops);
                EXPECT_FALSE(shell.no_tray_host);
                continue;
            }
            EXPECT_EQ(shell.ops, waiting);
            ASSERT_TRUE(shell.no_tray_host);
            shell.no_tray_host();
            EXPECT_EQ(shell.ops, (Ops{waiting[0], "show", "focus"}));
        }
    }
    shell.window = false;
    shell.ops.clear();
    show_main_window_at_start(shell);
    EXPECT_TRUE(shell.ops.empty());
}

// A tray host that goes while the window is hidden (its panel ended or restarts) is treated as at
// a hidden start: the window shows when no host has come back within the grace, and the log says
// why. A window on the screen, or one shown meanwhile at a later start's request, needs nothing.
TEST_F(TrayFixture, ALostTrayShowsAHiddenWindowWhenNoHostComesBack) {
    auto log = init_logging(dir.path());
    ASSERT_TRUE(log) << log.error();
    const Ops waiting{"wait " + std::to_string(kTrayHostGrace.count())};
    shell.shown = true;
    on_tray_lost(shell);
    EXPECT_TRUE(shell.ops.empty());

    shell.shown = false;
    on_tray_lost(shell);
    EXPECT_EQ(shell.ops, waiting);
    ASSERT_TRUE(shell.no_tray_host);
    shell.no_tray_host();
    EXPECT_EQ(shell.ops, (Ops{waiting[0], "show", "focus"}));

    shell.ops.clear();
    shell.shown = false;
    on_tray_lost(shell);
    shell.shown = true;
    shell.no_tray_host();
    EXPECT_EQ(shell.ops, waiting);

    log->flush();
    const std::string lines = logged();
    const std::string why = " INFO tarvelin_lib: 系统托盘已消失，10 秒内没有托盘再显示图标，窗口已显示\n";
    EXPECT_TRUE(lines.ends_with(why) && lines.find(why) == lines.size() - why.size()) << lines;
}

TEST_F(TrayFixture, MenuItemsAndTheLeftReleaseDriveTheWindowAndTheApplication) {
    with_settings({});
    on_menu_event(shell, "open");
    EXPECT_EQ(shell.ops, (Ops{"show", "unminimize", "focus"}));  // each in turn, errors ignored
    shell.ops.clear();
    on_menu_event(shell, "Quit");
    on_menu_event(shell, "other");
    EXPECT_TRUE(shell.ops.empty());
    on_menu_event(shell, "quit");
    EXPECT_EQ(shell.ops, (Ops{"exit 0"}));

    shell.ops.clear();
    using K = TrayEvent::Kind;
    for (auto event : {TrayEvent{K::Click, MouseButton::Left, ButtonState::Down},
                       TrayEvent{K::Click, MouseButton::Right, ButtonState::Up},
                       TrayEvent{K::Click, MouseButton::Middle, ButtonState::Down},
                       TrayEvent{K::Click, MouseButton::Middle, ButtonState::Up},
                       TrayEvent{K::DoubleClick, MouseButton::Left, ButtonState::Up}, TrayEvent{K::Enter}})
        on_tray_click(shell, event);
    EXPECT_TRUE(shell.ops.empty());
    on_tray_click(shell, {K::Click, MouseButton::Left, ButtonState::Up});
    EXPECT_EQ(shell.ops, (Ops{"show", "unminimize", "focus"}));
}

// A hidden window comes back only through the tray: while no tray shows the icon a close request
// minimizes the window instead, and the log says why.
TEST_F(TrayFixture, CloseRequestHidesWithATrayAndMinimizesWithoutOne) {
    auto log = init_logging(dir.path());
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE(on_window_event(shell, WindowEvent::CloseRequested));
    EXPECT_FALSE(on_window_event(shell, WindowEvent::Other));
    EXPECT_EQ(shell.ops, (Ops{"hide"}));

    shell.ops.clear();
    shell.tray_host = false;
    EXPECT_FALSE(on_window_event(shell, WindowEvent::Other));
    EXPECT_TRUE(on_window_event(shell, WindowEvent::CloseRequested));
    EXPECT_EQ(shell.ops, (Ops{"minimize"}));
    log->flush();
    const std::string lines = logged();
    const std::string why = " INFO tarvelin_lib: 没有系统托盘可显示图标，关闭的窗口已最小化而未隐藏\n";
    EXPECT_TRUE(lines.ends_with(why) && lines.find(why) == lines.size() - why.size()) << lines;
}

TEST_F(TrayFixture, PauseAndResumeSaveTheFlagAndEmitEachTime) {
    on_menu_event(shell, "pause");  // no state registered yet: nothing happens
    EXPECT_TRUE(shell.app->calls().empty());

    with_settings({});
    on_menu_event(shell, "pause");
    on_menu_event(shell, "pause");
    EXPECT_TRUE(settings_snapshot(*shell.state()->config).suspended);
    EXPECT_NE(settings_file().find("\"suspended\": true"), std::string::npos);
    on_menu_event(shell, "resume");
    EXPECT_FALSE(settings_snapshot(*shell.state()->config).suspended);
    EXPECT_NE(settings_file().find("\"suspended\": false"), std::string::npos);
    EXPECT_EQ(shell.app->calls().size(), 3u);
    EXPECT_EQ(shell.app->calls()[0].first, "tasks-changed");
}

TEST_F(TrayFixture, NoDefaultIconNoTray) {
    shell.icon = false;
    auto built = build_tray(shell);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "asset not found: default window icon");
    EXPECT_TRUE(shell.ops.empty());
}

}  // namespace
}  // namespace tarvelin
