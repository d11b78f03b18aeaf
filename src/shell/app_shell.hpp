#pragma once
// What the program asks of the desktop shell during setup and from the tray: the window
// "main", the tray, the registered state, the async runtime and the end of the application.
// The GTK backend implements it; tests drive the program's rules through a recording one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "platform/power_calls.hpp"
#include "platform/scheduled_tasks.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/autostart.hpp"
#include "util/result.hpp"

namespace tarvelin {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status minimize() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    // Whether the window is shown (a minimized window counts: the taskbar brings it back).
    virtual bool visible() const = 0;
};

// One line of the tray menu; an empty id is a separator.
struct TrayItem {
    std::string_view id;
    std::string_view label;
};

enum class WindowEvent { CloseRequested, Other };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TraySpec {
    std::string_view id;
    std::string_view tooltip;
    std::span<const TrayItem> menu;
};

// What the program changes on the machine beyond its data folder, so tests can give their own:
// the scheduled-task tool and the power calls.
struct MachineServices {
    SchtasksTool schtasks;
    std::shared_ptr<PowerCalls> power;
};

class AppShell {
public:
    virtual ~AppShell() = default;

    virtual MainWindow* main_window() = 0;          // none when the window does not exist
    virtual bool has_default_icon() const = 0;
    virtual Status add_tray(const TraySpec& spec) = 0;  // with a copy of the default icon
    // Whether a tray host shows the icon; without one the tray cannot bring the window back.
    virtual bool tray_visible() const = 0;
    // Calls `no_host` on the event loop when no tray host has come to show the icon within
    // `grace` (a panel that starts after the program); a host that comes in time cancels it.
    virtual void wait_for_tray_host(std::chrono::seconds grace, std::function<void()> no_host) = 0;
    virtual void exit(int code) = 0;

    virtual void manage(std::shared_ptr<AppState> state) = 0;
    virtual std::shared_ptr<AppState> state() const = 0;

    virtual std::shared_ptr<AppHandle> handle() = 0;
    virtual Runtime& runtime() = 0;
    virtual AutostartEntry autostart() const = 0;
    virtual std::filesystem::path data_dir() const = 0;
    virtual std::vector<std::string> arguments() const = 0;
    virtual const MachineServices& machine() const = 0;
};

}  // namespace tarvelin
