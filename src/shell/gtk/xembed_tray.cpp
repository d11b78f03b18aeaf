#include "shell/gtk/xembed_tray.hpp"

#include <gdk/gdkx.h>

#include <optional>
#include <string>

namespace tarvelin {
namespace {

std::optional<MouseButton> button_of(guint number) {
    switch (number) {
        case GDK_BUTTON_PRIMARY: return MouseButton::Left;
        case GDK_BUTTON_MIDDLE: return MouseButton::Middle;
        case GDK_BUTTON_SECONDARY: return MouseButton::Right;
        default: return std::nullopt;
    }
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer icon) {
    static_cast<XembedIcon*>(icon)->button(event);
    return TRUE;  // the icon's own handling would open the menu on a left click too
}

void on_embedded(GObject*, GParamSpec*, gpointer icon) { static_cast<XembedIcon*>(icon)->embedded_changed(); }

}  // namespace

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// GtkStatusIcon is deprecated in GTK 3 but is still the way to an XEmbed notification area.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

XembedIcon::XembedIcon(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers, bool visible)
    : handlers_(std::move(handlers)) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    auto* status = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", icon, "visible", gboolean(visible), nullptr));
    const std::string tooltip(spec.tooltip);
    gtk_status_icon_set_title(status, tooltip.c_str());
    gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
    g_signal_connect(status, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(status, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(status, "notify::embedded", G_CALLBACK(on_embedded), this);
    icon_ = G_OBJECT(status);
}

XembedIcon::~XembedIcon() {
    if (icon_) g_object_unref(icon_);
}

void XembedIcon::set_visible(bool visible) {
    if (icon_) gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), visible);
}

void XembedIcon::embedded_changed() {
    if (gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon_))) handlers_.embedded();
}

G_GNUC_END_IGNORE_DEPRECATIONS

void XembedIcon::button(GdkEventButton* event) {
    const auto pressed = button_of(event->button);
    if (!pressed) return;
    switch (event->type) {
        case GDK_BUTTON_PRESS: return handlers_.event({TrayEvent::Kind::Click, *pressed, ButtonState::Down});
        case GDK_2BUTTON_PRESS: return handlers_.event({TrayEvent::Kind::DoubleClick, *pressed, ButtonState::Down});
        case GDK_BUTTON_RELEASE:
            handlers_.event({TrayEvent::Kind::Click, *pressed, ButtonState::Up});
            if (*pressed == MouseButton::Right) handlers_.open_menu(reinterpret_cast<GdkEvent*>(event));
            return;
        default: return;
    }
}

}  // namespace tarvelin
