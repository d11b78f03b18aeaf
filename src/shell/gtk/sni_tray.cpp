/*
 * Publishes the tray icon as a StatusNotifierItem on the session bus: the item object at a fixed
 * path with its menu, a bus name of its own, and a registration with the watcher. Each bus
 * callback is a plain function that forwards to the SniItem passed as user data. Registration
 * needs both the name acquired and the watcher present, and whichever comes last sends it. Whether
 * a host exists and whether registration was taken or refused are kept in three flags, and
 * handlers_.changed fires only when one of them changes. Pending async calls share one
 * cancellable, cancelled on destruction.
 */
#include "shell/gtk/sni_tray.hpp"

#include <unistd.h>

#include <string_view>

namespace tarvelin {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// Introspection data for the item's object; GDBus serves only the properties and methods declared
// here through kItemVTable.
constexpr const char* kItemInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

// Parsed once on first use and kept for the whole process; the XML holds one interface, so index 0
// is it.
GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemInterface, nullptr);
    return node->interfaces[0];
}

// The protocol's pixmap: one image of 32-bit ARGB pixels in network byte order.
VariantPtr pixmap_of(GdkPixbuf* icon) {
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    // A null icon gives an empty array, a pixmap with no images.
    if (icon) {
        const int width = gdk_pixbuf_get_width(icon);
        const int height = gdk_pixbuf_get_height(icon);
        const int stride = gdk_pixbuf_get_rowstride(icon);
        const int channels = gdk_pixbuf_get_n_channels(icon);
        const bool alpha = gdk_pixbuf_get_has_alpha(icon);
        const guint8* pixels = gdk_pixbuf_read_pixels(icon);
        GVariantBuilder bytes;
        g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Rows are stride bytes apart, which may be more than width times channels; the
                // first three bytes of each pixel are R, G and B.
                const guint8* p = pixels + y * stride + x * channels;
                // Bytes go out as A, R, G, B, which is ARGB in network order; an icon without
                // alpha gets 255, fully opaque. Example: an RGB pixel 255,0,0 becomes 255,255,0,0.
                for (guint8 value : {alpha ? p[3] : guint8(255), p[0], p[1], p[2]})
                    g_variant_builder_add(&bytes, "y", value);
            }
        }
        // Passing the byte builder ends it into the ay child, so it needs no separate clear.
        g_variant_builder_add(&images, "(iiay)", width, height, &bytes);
    }
    // Sunk once and held, so property() can hand out further references to the same value.
    return VariantPtr(g_variant_ref_sink(g_variant_builder_end(&images)));
}

// Floating, so the reply or the enclosing variant built from it takes it over.
GVariant* no_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer item) {
    static_cast<SniItem*>(item)->method_called(method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer item) {
    return static_cast<const SniItem*>(item)->property(name);
}

// No setter: every property of the item is read-only.
const GDBusInterfaceVTable kItemVTable{on_method, on_get_property, nullptr, {}};

void on_name_acquired(GDBusConnection*, const gchar*, gpointer item) { static_cast<SniItem*>(item)->name_acquired(); }

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer item) {
    static_cast<SniItem*>(item)->watcher_appeared(true);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer item) {
    static_cast<SniItem*>(item)->watcher_appeared(false);
}

void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer item) {
    static_cast<SniItem*>(item)->host_signal(true);
}

void on_host_unregistered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer item) {
    static_cast<SniItem*>(item)->host_signal(false);
}

// Arguments for Properties.Get on the watcher's IsStatusNotifierHostRegistered; built floating for
// each call, which consumes it.
GVariant* host_question() { return g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"); }

// The watcher's answer to the question above; no answer (no watcher) is no host.
bool host_in(GVariant* answer) {
    if (!answer) return false;
    // The reply is (v): child 0 is the variant, unwrapped so its type can be checked before it is
    // read as a boolean.
    VariantPtr value(g_variant_get_child_value(answer, 0));
    VariantPtr inner(g_variant_get_variant(value.get()));
    return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer item) {
    GError* raw = nullptr;
    VariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    ErrorPtr error(raw);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
    static_cast<SniItem*>(item)->host_answered(host_in(answer.get()));
}

void on_registered(GObject* bus, GAsyncResult* result, gpointer item) {
    GError* raw = nullptr;
    VariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    ErrorPtr error(raw);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
    // Any reply counts as taken; an error reply or a timeout counts as refused.
    static_cast<SniItem*>(item)->register_answered(answer != nullptr);
}

}  // namespace

std::unique_ptr<SniItem> SniItem::create(const TraySpec& spec, GdkPixbuf* icon, Handlers handlers) {
    // Without a session bus no item is made and the caller gets null.
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return nullptr;
    return std::make_unique<SniItem>(std::move(bus), spec, icon, std::move(handlers));
}

// The bus name carries the process id, so each running process claims a name of its own.
SniItem::SniItem(ObjectPtr<GDBusConnection> bus, const TraySpec& spec, GdkPixbuf* icon, Handlers handlers)
    : bus_(std::move(bus)),
      service_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      id_(spec.id),
      tooltip_(spec.tooltip),
      pixmap_(pixmap_of(icon)),
      handlers_(std::move(handlers)),
      menu_(kMenuPath, spec.menu, [this](std::string_view id) { handlers_.chosen(id); }),
      cancellable_(g_cancellable_new()) {
    // The object is registered before the name is owned, so it already answers when the watcher is
    // told the name.
    object_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface(), &kItemVTable, this, nullptr,
                                                nullptr);
    // on_name_acquired runs later from the main loop, not inside this constructor.
    owner_ = g_bus_own_name_on_connection(bus_.get(), service_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                          nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                            on_watcher_vanished, this, nullptr);
    // A panel's watcher may run before the panel itself shows items, and the panel may go.
    host_registered_signal_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kWatcher, kWatcher, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
    host_unregistered_signal_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kWatcher, kWatcher, "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_host_unregistered, this, nullptr);
    // Asked at once, so a desktop whose host shows the item never sees the XEmbed icon as well.
    VariantPtr answer(g_dbus_connection_call_sync(bus_.get(), kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                                                  "Get", host_question(), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr));
    // A missing watcher, a timeout of two seconds or a non-boolean answer leaves host_ false.
    host_ = host_in(answer.get());
}

SniItem::~SniItem() {
    // Cancelling first makes on_host_answer and on_registered return without touching this item
    // once it is gone.
    g_cancellable_cancel(cancellable_.get());
    g_dbus_connection_signal_unsubscribe(bus_.get(), host_registered_signal_);
    g_dbus_connection_signal_unsubscribe(bus_.get(), host_unregistered_signal_);
    g_bus_unwatch_name(watch_);
    g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
}

void SniItem::method_called(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    gint x = 0;
    gint y = 0;
    // Scroll carries (is) and the other three methods (ii); only the coordinates are kept.
    if (name != "Scroll") g_variant_get(parameters, "(ii)", &x, &y);
    // The empty reply is sent before the handlers run, so a slow handler never delays the caller's
    // answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") handlers_.clicked(MouseButton::Left);
    // SecondaryActivate is reported as a middle click.
    if (name == "SecondaryActivate") handlers_.clicked(MouseButton::Middle);
    if (name == "ContextMenu") {
        handlers_.clicked(MouseButton::Right);
        handlers_.context_menu(x, y);
    }
}

GVariant* SniItem::property(const gchar* name) const {
    const std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(id_.c_str());
    if (p == "Title") return g_variant_new_string(tooltip_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // An extra reference, since GDBus takes over the returned value.
    if (p == "IconPixmap") return g_variant_ref(pixmap_.get());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmap();
    // ToolTip is icon name, icon pixmap, title and text; only the title is filled, with the
    // tooltip text.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), tooltip_.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: the item carries its pixels
}

void SniItem::name_acquired() {
    named_ = true;
    register_with_watcher();
}

void SniItem::watcher_appeared(bool present) {
    watcher_ = present;
    // Losing the watcher clears all three flags: there is then neither a host nor a registration.
    if (!present) return update(false, false, false);
    // A watcher that has just appeared knows nothing of an earlier registration, so both the host
    // question and the registration are sent again.
    ask_for_host();
    register_with_watcher();
}

void SniItem::register_with_watcher() {
    // Either of the two callbacks may come first; the one that completes the pair sends the call.
    if (!named_ || !watcher_) return;
    g_dbus_connection_call(bus_.get(), kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                           cancellable_.get(), on_registered, this);
}

void SniItem::ask_for_host() {
    g_dbus_connection_call(bus_.get(), kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                           cancellable_.get(), on_host_answer, this);
}

// Keeps the known host state and records the registration as taken or refused.
void SniItem::register_answered(bool ok) { update(host_, ok, !ok); }

void SniItem::host_answered(bool registered) { update(registered, taken_, refused_); }

// A host that goes may leave others: the watcher says whether any is left.
void SniItem::host_signal(bool registered) {
    // A newly registered host is enough to know one is there, so no question is sent.
    if (registered) return host_answered(true);
    ask_for_host();
}

void SniItem::update(bool host, bool taken, bool refused) {
    // Unchanged flags stop here, so handlers_.changed fires only on a real change.
    if (host == host_ && taken == taken_ && refused == refused_) return;
    host_ = host;
    taken_ = taken;
    refused_ = refused;
    handlers_.changed();
}

}  // namespace tarvelin
