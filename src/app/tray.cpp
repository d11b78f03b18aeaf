#include "app/tray.hpp"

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

}  // namespace

void show_main_window_at_start(AppShell& shell) {
    auto* window = shell.main_window();
    if (!window) return;
    const bool hidden = settings_snapshot(*shell.state()->config).startMinimized ||
                        has_argument(shell.arguments(), kArgMinimized);
    if (!hidden) return show_and_focus(*window);
    if (shell.tray_visible()) return;
    // A hidden window with no tray to bring it back would leave the program unreachable; a panel
    // that starts a moment after the program (as at logon) still keeps the start hidden.
    shell.wait_for_tray_host(kTrayHostGrace, [window] {
        log_info("tarvelin_lib", "没有系统托盘可显示图标，窗口照常显示（忽略隐藏启动）");
        show_and_focus(*window);
    });
}

void show_main_window(AppShell& shell) {
    auto* window = shell.main_window();
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

bool on_window_event(MainWindow& window, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    (void)window.hide();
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
