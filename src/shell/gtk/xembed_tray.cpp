#include "shell/gtk/xembed_tray.hpp"

#include <gdk/gdkx.h>

#include <optional>
#include <string>
#include <utility>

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

// GtkStatusIcon is deprecated in GTK 3 but is still the way to an XEmbed notification area.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

XembedIcon::XembedIcon(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers, bool visible)
    : handlers_(std::move(handlers)), tooltip_(spec.tooltip), pixbuf_(GDK_PIXBUF(g_object_ref(icon))) {
    set_visible(visible);
}

XembedIcon::~XembedIcon() {
    if (renew_) g_source_remove(renew_);
    set_visible(false);
}

void XembedIcon::set_visible(bool visible) {
    if (visible == (icon_ != nullptr)) return;
    if (!visible) {
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(std::exchange(icon_, nullptr));
        return;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    auto* status = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", pixbuf_.get(), nullptr));
    gtk_status_icon_set_title(status, tooltip_.c_str());
    gtk_status_icon_set_tooltip_text(status, tooltip_.c_str());
    g_signal_connect(status, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(status, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(status, "notify::embedded", G_CALLBACK(on_embedded), this);
    icon_ = G_OBJECT(status);
}

bool XembedIcon::embedded() const { return icon_ && gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon_)); }

// GTK's icon, taken in again by the next notification area after its first one ended, upsets its
// toolkit's bookkeeping of the window's updates just as one shown again does: a fresh icon waits
// for the next area instead. It is made on the next turn of the loop, as the old one is still
// busy with the change.
void XembedIcon::embedded_changed() {
    if (icon_ && !embedded() && !renew_) renew_ = g_idle_add(on_renew, this);
    handlers_.embedded();
}

gboolean XembedIcon::on_renew(gpointer data) {
    auto* icon = static_cast<XembedIcon*>(data);
    icon->renew_ = 0;
    if (icon->icon_ && !icon->embedded()) {
        icon->set_visible(false);
        icon->set_visible(true);
    }
    return G_SOURCE_REMOVE;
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
