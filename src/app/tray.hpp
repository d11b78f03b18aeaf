#pragma once
// The tray icon and its menu, the window-event listener, and pause handling.
#include <chrono>
#include <string_view>

#include "shell/app_shell.hpp"
#include "util/result.hpp"

namespace tarvelin {

inline constexpr std::string_view kTrayId = "tarvelin-tray";
inline constexpr std::string_view kTrayTooltip = "砚铃 Tarvelin";

inline constexpr TrayItem kTrayMenu[] = {
    {"open", "打开砚铃"}, {"", ""}, {"pause", "暂停全部任务"}, {"resume", "恢复全部任务"}, {"", ""}, {"quit", "退出"},
};

// How long a hidden window with no tray host waits for one (at logon the panel often starts after
// the program; a panel that ends may be restarting) before it shows itself after all.
inline constexpr std::chrono::seconds kTrayHostGrace{10};

// Fails with "asset not found: default window icon" when the application has no icon.
Status build_tray(AppShell& shell);
void show_main_window_at_start(AppShell& shell);
void show_main_window(AppShell& shell);
// The tray host that showed the icon is gone: a hidden window is shown unless a host shows the
// icon again within the grace.
void on_tray_lost(AppShell& shell);

// Answers whether the event is cancelled: a close request hides the window instead, or minimizes
// it while no tray shows the icon (nothing could bring a hidden window back then).
bool on_window_event(AppShell& shell, WindowEvent event);
void on_tray_click(AppShell& shell, const TrayEvent& event);
void on_menu_event(AppShell& shell, std::string_view id);
void apply_suspended(AppShell& shell, bool suspended);

}  // namespace tarvelin
