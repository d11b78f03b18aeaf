#pragma once
// The tray icon of X11 desktops that have only an XEmbed notification area (trayer,
// stalonetray, older panels). Kept apart: Xlib's macros clash with our names.
#include <functional>

#include <gtk/gtk.h>

#include "shell/app_shell.hpp"

namespace tarvelin {

// False on displays other than X11.
bool xembed_tray_present();

class XembedIcon {
public:
    struct Handlers {
        std::function<void(TrayEvent)> event;        // every click of the icon, down and up
        std::function<void(GdkEvent*)> open_menu;    // the right button released over the icon
        std::function<void()> embedded;              // a notification area took the icon in
    };

    // Embeds itself in a notification area whenever one is there, also one that starts later,
    // while it is visible.
    XembedIcon(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers, bool visible);
    ~XembedIcon();
    XembedIcon(const XembedIcon&) = delete;
    XembedIcon& operator=(const XembedIcon&) = delete;

    // Hidden while a StatusNotifier host shows the item, so no desktop shows the icon twice.
    void set_visible(bool visible);

    // Called by the icon's signals.
    void button(GdkEventButton* event);
    void embedded_changed();

private:
    Handlers handlers_;
    GObject* icon_ = nullptr;
};

}  // namespace tarvelin
