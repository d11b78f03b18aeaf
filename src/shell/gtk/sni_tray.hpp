#pragma once
// The tray icon of StatusNotifier hosts (KDE, GNOME's AppIndicator extension, the XFCE, MATE and
// LXQt panels, waybar): the item and its menu are exported on the session bus and registered
// with the host's watcher whenever one is there, a watcher that starts later included. The host
// draws the icon, the tooltip and the menu; it calls Activate on a left click, SecondaryActivate
// on a middle one and ContextMenu where it leaves the menu to the item.
//
// A watcher alone shows nothing: it may be the daemon of another desktop left on the bus, with no
// panel behind it. The item follows the watcher's own word on whether a host is registered (its
// property and its host signals), and whether the watcher took the item or refused it.
#include <functional>
#include <memory>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "shell/app_shell.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk/dbus_menu.hpp"

namespace tarvelin {

class SniItem {
public:
    struct Handlers {
        std::function<void(MouseButton)> clicked;    // a host's click, by the button it stands for
        std::function<void(int x, int y)> context_menu;  // the menu asked at this screen point
        std::function<void(std::string_view)> chosen;    // an item of the exported menu
        std::function<void()> changed;                   // what the two questions below answer
    };

    // None without a session bus.
    static std::unique_ptr<SniItem> create(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers);
    SniItem(ObjectPtr<GDBusConnection> bus, const TraySpec& spec, GdkPixbuf* icon, Handlers handlers);
    ~SniItem();
    SniItem(const SniItem&) = delete;
    SniItem& operator=(const SniItem&) = delete;

    // Whether a host will show the icon: one is registered and the watcher has not refused the
    // item (it is taken for granted while the watcher's answer is on its way). Known from the start.
    bool host_takes_item() const { return host_ && !refused_; }
    // Whether a host shows the icon: one is registered and the watcher took the item.
    bool host_shows_item() const { return host_ && taken_; }

    // Called by the bus callbacks.
    void method_called(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* property(const gchar* name) const;
    void watcher_appeared(bool present);
    void name_acquired();
    void register_answered(bool ok);
    void host_answered(bool registered);
    void host_signal(bool registered);

private:
    void register_with_watcher();
    void ask_for_host();
    void update(bool host, bool taken, bool refused);

    ObjectPtr<GDBusConnection> bus_;
    std::string service_;
    std::string id_;
    std::string tooltip_;
    VariantPtr pixmap_;
    Handlers handlers_;
    DbusMenu menu_;
    ObjectPtr<GCancellable> cancellable_;
    guint object_ = 0;
    guint owner_ = 0;
    guint watch_ = 0;
    guint host_registered_signal_ = 0;
    guint host_unregistered_signal_ = 0;
    bool named_ = false;
    bool watcher_ = false;
    bool host_ = false;
    bool taken_ = false;
    bool refused_ = false;
};

}  // namespace tarvelin
