/*
 * Implements the desktop services with GIO, D-Bus and libnotify; each returns an empty Status on
 * success or the GError's message on failure. Local helpers turn a path into a file URI, launch a
 * URI with its default handler, and call the file manager's ShowItems over the session bus.
 * reveal_in_file_manager tries that call before it falls back to opening the parent folder.
 * DesktopAppHandle forwards its methods to these functions, except emit, which calls the stored
 * callback when there is one and always succeeds.
 */
#include "shell/desktop_services.hpp"

#include <mutex>
#include <system_error>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "shell/gobject_ptr.hpp"

namespace tarvelin {
namespace {

// Takes ownership of the error so it is freed on return; a null error, or one without a message,
// gives "unknown error".
Status from_gerror(GError* raw) {
    ErrorPtr error(raw);
    return fail(error && error->message ? error->message : "unknown error");
}

std::string file_uri(const std::filesystem::path& path) {
    ObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    return TextPtr(g_file_get_uri(file.get())).get();
}

Status launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    return from_gerror(error);
}

Status show_items_over_dbus(const std::string& uri) {
    GError* error = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return from_gerror(error);
    // ShowItems takes an array of URIs and a startup id; the array is null-terminated for the ^as
    // format, and the startup id is left empty.
    const gchar* uris[] = {uri.c_str(), nullptr};
    // The call blocks for up to 10000 ms waiting for the file manager.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
    if (!reply) return from_gerror(error);
    return {};
}

}  // namespace

Status show_notification(const std::string& title, const std::string& body) {
    // libnotify keeps process-wide state and does not promise to be safe from several threads.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    if (!notify_is_initted()) notify_init("Tarvelin");
    ObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    GError* error = nullptr;
    if (notify_notification_show(note.get(), &error)) return {};
    return from_gerror(error);
}

Status open_with_default(const std::string& target) {
    if (g_uri_peek_scheme(target.c_str()) != nullptr) return launch_uri(target);
    std::error_code ec;
    auto path = std::filesystem::absolute(target, ec);
    // When the absolute path cannot be formed, the target is used as given.
    return launch_uri(file_uri(ec ? std::filesystem::path(target) : path));
}

Status reveal_in_file_manager(const std::filesystem::path& item) {
    // Only a successful ShowItems ends here; any failure, including having no session bus, falls
    // through to opening the parent folder.
    if (show_items_over_dbus(file_uri(item))) return {};
    return launch_uri(file_uri(item.parent_path()));
}

Status DesktopAppHandle::emit(std::string_view event) {
    if (on_event_) on_event_(event);
    return {};
}
Status DesktopAppHandle::notify(const std::string& title, const std::string& body) {
    return show_notification(title, body);
}
Status DesktopAppHandle::open(const std::string& target) { return open_with_default(target); }
Status DesktopAppHandle::reveal(const std::filesystem::path& item) { return reveal_in_file_manager(item); }

}  // namespace tarvelin
