#pragma once
// The tray icon of X11 desktops that have only an XEmbed notification area (trayer,
// stalonetray, older panels). Kept apart: Xlib's macros clash with our names.
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "shell/app_shell.hpp"
#include "shell/gobject_ptr.hpp"

namespace tarvelin {

class XembedIcon {
public:
    struct Handlers {
        std::function<void(TrayEvent)> event;        // every click of the icon, down and up
        std::function<void(GdkEvent*)> open_menu;    // the right button released over the icon
        std::function<void()> embedded;              // a notification area took the icon in, or let it go
    };

    // Embeds itself in a notification area whenever one is there, also one that starts later,
    // while it is visible; nothing on displays other than X11.
    XembedIcon(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers, bool visible);
    ~XembedIcon();
    XembedIcon(const XembedIcon&) = delete;
    XembedIcon& operator=(const XembedIcon&) = delete;

    // Hidden while a StatusNotifier host shows the item, so no desktop shows the icon twice. A
    // hidden icon is no icon at all: GTK's own icon, shown again once hidden, upsets its
    // toolkit's bookkeeping of the window's updates.
    void set_visible(bool visible);
    // Whether a notification area shows the icon.
    bool embedded() const;

    // Called by the icon's signals.
    void button(GdkEventButton* event);
    void embedded_changed();

private:
    static gboolean on_renew(gpointer icon);

    Handlers handlers_;
    std::string tooltip_;
    ObjectPtr<GdkPixbuf> pixbuf_;
    GObject* icon_ = nullptr;
    guint renew_ = 0;
};

}  // namespace tarvelin
