#pragma once
// The program's tray icon on whatever host the desktop has: a StatusNotifier item with its menu
// on the session bus, and an XEmbed icon unless a StatusNotifier host takes the item (a watcher
// with no host behind it shows nothing). Either way a click reaches the event handler with its
// button and state, a left click never opens the menu, a right click (or a host's ContextMenu)
// opens it, and the tooltip is the one the program gives in its TraySpec.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "shell/app_shell.hpp"
#include "shell/gtk/sni_tray.hpp"
#include "shell/gtk/xembed_tray.hpp"

namespace tarvelin {

class DesktopTray {
public:
    struct Handlers {
        std::function<void(TrayEvent)> event;
        std::function<void(std::string_view)> chosen;  // a menu item's id
        std::function<void()> lost;                    // a host showed the icon, and now none does
    };

    DesktopTray(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers);
    ~DesktopTray();
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

    // Whether a tray host shows the icon now: a StatusNotifier host took the item, or a
    // notification area embedded the XEmbed icon.
    bool host_present() const;
    // Calls `no_host` when no host has come to show the icon within `grace` (a later call takes
    // the place of an earlier one).
    void wait_for_host(std::chrono::seconds grace, std::function<void()> no_host);

private:
    static gboolean on_grace_over(gpointer tray);
    void tray_changed();
    void sni_changed();
    void click(MouseButton button);
    void open_menu(GdkEvent* trigger);
    void open_menu_at_pointer();

    Handlers handlers_;
    GtkWidget* menu_ = nullptr;
    std::unique_ptr<XembedIcon> xembed_;
    std::unique_ptr<SniItem> sni_;
    std::function<void()> no_host_;
    guint grace_timer_ = 0;
    bool shown_ = false;  // by a host, when last looked
};

}  // namespace tarvelin
