#include "shell/gtk/desktop_tray.hpp"

#include <utility>

namespace tarvelin {
namespace {

constexpr const char* kIdKey = "tarvelin-id";

void on_menu_item(GtkMenuItem* item, gpointer chosen) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    (*static_cast<std::function<void(std::string_view)>*>(chosen))(id ? id : "");
}

}  // namespace

DesktopTray::DesktopTray(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers) : handlers_(std::move(handlers)) {
    menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const auto& entry : spec.menu) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!entry.id.empty()) {
            g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(std::string(entry.id).c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &handlers_.chosen);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);

    sni_ = SniItem::create(spec, icon,
                           {[this](MouseButton button) { click(button); }, [this](int, int) { open_menu_at_pointer(); },
                            handlers_.chosen, [this] { sni_changed(); }});
    // Where a StatusNotifier host is there already (KDE's also takes XEmbed icons) the XEmbed icon
    // starts hidden, so the icon never shows twice; it comes back should the watcher refuse the
    // item or the host go.
    xembed_ = std::make_unique<XembedIcon>(
        spec, icon,
        XembedIcon::Handlers{handlers_.event, [this](GdkEvent* trigger) { open_menu(trigger); },
                             [this] { tray_changed(); }},
        !(sni_ && sni_->host_takes_item()));
}

DesktopTray::~DesktopTray() {
    if (grace_timer_) g_source_remove(grace_timer_);
    sni_.reset();
    xembed_.reset();
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

bool DesktopTray::host_present() const {
    return (sni_ && sni_->host_shows_item()) || (xembed_ && xembed_->embedded());
}

void DesktopTray::wait_for_host(std::chrono::seconds grace, std::function<void()> no_host) {
    if (grace_timer_) g_source_remove(grace_timer_);
    no_host_ = std::move(no_host);
    grace_timer_ = g_timeout_add_seconds(static_cast<guint>(grace.count()), on_grace_over, this);
}

gboolean DesktopTray::on_grace_over(gpointer data) {
    auto* tray = static_cast<DesktopTray*>(data);
    tray->grace_timer_ = 0;
    std::exchange(tray->no_host_, nullptr)();
    return G_SOURCE_REMOVE;
}

void DesktopTray::sni_changed() {
    if (xembed_) xembed_->set_visible(!sni_->host_takes_item());
    tray_changed();
}

// A host took the item or a notification area the icon: the wait is over. A host that let it go
// (its panel ended or restarts) is told, so the window cannot be left out of reach.
void DesktopTray::tray_changed() {
    const bool shown = host_present();
    const bool lost = std::exchange(shown_, shown) && !shown;
    if (shown && grace_timer_) {
        g_source_remove(std::exchange(grace_timer_, 0));
        no_host_ = nullptr;
    }
    if (lost) handlers_.lost();
}

// A host's click is a press and a release, as a mouse gives them.
void DesktopTray::click(MouseButton button) {
    handlers_.event({TrayEvent::Kind::Click, button, ButtonState::Down});
    handlers_.event({TrayEvent::Kind::Click, button, ButtonState::Up});
}

void DesktopTray::open_menu(GdkEvent* trigger) { gtk_menu_popup_at_pointer(GTK_MENU(menu_), trigger); }

// A host's ContextMenu comes with no event of this process's own: the menu opens where the
// pointer is, on the host's icon.
void DesktopTray::open_menu_at_pointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    if (!seat) return;
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    open_menu(trigger);
    gdk_event_free(trigger);
}

}  // namespace tarvelin
