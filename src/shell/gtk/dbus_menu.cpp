/*
 * Builds a dbusmenu tree from the tray items and exports it at the given object path. The signal
 * of each activatable item carries a pointer to the member chosen_, and on_item_activated reads
 * the item's stored id and passes it to that function.
 */
#include "shell/gtk/dbus_menu.hpp"

#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <string>

namespace tarvelin {
namespace {

constexpr const char* kIdKey = "tarvelin-id";

// The id is a copy stored on the item under kIdKey and freed with the item; a missing one is
// passed on as an empty view.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer chosen) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    (*static_cast<std::function<void(std::string_view)>*>(chosen))(id ? id : "");
}

}  // namespace

DbusMenu::DbusMenu(const char* path, std::span<const TrayItem> items, std::function<void(std::string_view)> chosen)
    : chosen_(std::move(chosen)) {
    ObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
    for (const auto& entry : items) {
        ObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
        // An item with an empty id becomes a separator and gets no label, id or handler.
        if (entry.id.empty()) {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        } else {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, std::string(entry.label).c_str());
            g_object_set_data_full(G_OBJECT(item.get()), kIdKey, g_strdup(std::string(entry.id).c_str()), g_free);
            g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                             &chosen_);
        }
        dbusmenu_menuitem_child_append(root.get(), item.get());  // takes its own reference
    }
    auto* server = dbusmenu_server_new(path);
    dbusmenu_server_set_root(server, root.get());
    // Only the server is kept; the local reference to root is released when the constructor
    // returns.
    server_.reset(G_OBJECT(server));
}

}  // namespace tarvelin
