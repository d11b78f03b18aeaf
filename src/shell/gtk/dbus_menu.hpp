#pragma once
// The tray menu exported on the session bus (com.canonical.dbusmenu): StatusNotifier hosts read
// it and draw the menu themselves, in the desktop's own style.
#include <functional>
#include <span>
#include <string_view>

#include <glib-object.h>

#include "shell/app_shell.hpp"
#include "shell/gobject_ptr.hpp"

namespace tarvelin {

class DbusMenu {
public:
    // Exports `items` at `path`; an item chosen in a host's menu hands its id to `chosen`.
    // Made once the session bus is there: without one the exporter only warns.
    DbusMenu(const char* path, std::span<const TrayItem> items, std::function<void(std::string_view)> chosen);
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

private:
    std::function<void(std::string_view)> chosen_;
    ObjectPtr<GObject> server_;
};

}  // namespace tarvelin
