#include "app/tray.hpp"

#include <string>
#include <utility>

#include "app/command_line.hpp"
#include "config/config_store.hpp"
#include "logging/logging.hpp"

namespace tarvelin {

Status build_tray(AppShell& shell) {
    if (!shell.has_default_icon()) return fail("asset not found: default window icon");
    return shell.add_tray({kTrayId, kTrayTooltip, kTrayMenu});
}

namespace {

void show_and_focus(MainWindow& window) {
    (void)window.show();
    (void)window.set_focus();
}

// A hidden window with no tray to bring it back would leave the program unreachable: when no
// host has come within the grace, the window shows, and the log says why.
void show_unless_a_tray_comes(AppShell& shell, MainWindow& window, std::string why) {
    shell.wait_for_tray_host(kTrayHostGrace, [&window, why = std::move(why)] {
        if (window.visible()) return;  // shown meanwhile, at a later start's request
        log_info("tarvelin_lib", why);
        show_and_focus(window);
    });
}

}  // namespace

void show_main_window_at_start(AppShell& shell) {
    auto* window = shell.main_window();
    if (!window) return;
    const bool hidden = settings_snapshot(*shell.state()->config).startMinimized ||
                        has_argument(shell.arguments(), kArgMinimized);
    if (!hidden) return show_and_focus(*window);
    if (shell.tray_visible()) return;
    // A panel that starts a moment after the program (as at logon) still keeps the start hidden.
    show_unless_a_tray_comes(shell, *window, "没有系统托盘可显示图标，窗口照常显示（忽略隐藏启动）");
}

void on_tray_lost(AppShell& shell) {
    auto* window = shell.main_window();
    if (!window || window->visible()) return;
    show_unless_a_tray_comes(shell, *window,
                             "系统托盘已消失，" + std::to_string(kTrayHostGrace.count()) +
                                 " 秒内没有托盘再显示图标，窗口已显示");
}

void show_main_window(AppShell& shell) {
    auto* window = shell.main_window();
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

bool on_window_event(AppShell& shell, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    auto* window = shell.main_window();
    if (!window) return true;
    if (shell.tray_visible()) {
        (void)window->hide();
        return true;
    }
    log_info("tarvelin_lib", "没有系统托盘可显示图标，关闭的窗口已最小化而未隐藏");
    (void)window->minimize();
    return true;
}

// Only releasing the left button shows the window (a double click too, through its releases);
// the right button is the menu's, which the shell opens itself, and the middle one does nothing.
void on_tray_click(AppShell& shell, const TrayEvent& event) {
    if (event.kind == TrayEvent::Kind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up)
        show_main_window(shell);
}

void on_menu_event(AppShell& shell, std::string_view id) {
    if (id == "open") return show_main_window(shell);
    if (id == "pause") return apply_suspended(shell, true);
    if (id == "resume") return apply_suspended(shell, false);
    if (id == "quit") return shell.exit(0);
}

void apply_suspended(AppShell& shell, bool suspended) {
    auto state = shell.state();
    if (!state) return;
    (void)change_settings(*state->config, [suspended](const Settings& current) -> Result<Settings> {
        Settings next = current;
        next.suspended = suspended;
        return next;
    });
    (void)shell.handle()->emit(kTasksChanged);
}

}  // namespace tarvelin
