/*
 * Builds the single permission table from a fixed list of service grants, and answers the two
 * questions asked of it: whether a page call may go on, and whether the opener may open an
 * address. build_permission_table flattens kGrants into "plugin:<service>|<command>" keys, fixes
 * the granting window and adds the opener's address patterns. admit_call looks commands up in that
 * set, and opener_url_allowed matches addresses against the patterns' prefixes.
 */
#include "shell/permissions.hpp"

#include <initializer_list>

namespace tarvelin {
namespace {

// Both views refer to string literals, so the array allocates nothing.
struct ServiceGrant {
    std::string_view service;
    std::initializer_list<std::string_view> commands;
};

// The resolution of the one capability of window "main": the default sets of the core
// services, six window permissions, and the default sets of the five plugins.
const ServiceGrant kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
      "resolve_external_bin"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
      "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
      "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "show_menu"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
      "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
      "set_title", "show", "theme", "title"}},
};

// Only the first "{}" is replaced: ("Command {} not found", "plugin:x|y") gives "Command
// plugin:x|y not found". Every pattern passed here contains "{}".
std::string replace_placeholder(std::string_view pattern, std::string_view value) {
    std::string text(pattern);
    text.replace(text.find("{}"), 2, value);
    return text;
}

}  // namespace

PermissionTable build_permission_table() {
    PermissionTable table;
    for (const auto& grant : kGrants)
        for (auto command : grant.commands)
            table.allowed.insert(std::string(kServicePrefix) + std::string(grant.service) + "|" + std::string(command));
    table.grant_window = "main";
    // Each pattern ends in '*', which opener_url_allowed drops before comparing.
    table.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return table;
}

std::string not_allowed_text(std::string_view command) { return replace_placeholder("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return replace_placeholder("Command {} not found", command); }

// An own command (no "plugin:" prefix) from the local page passes without a lookup. From any other
// page it is looked up too, and since every key carries the prefix it is always refused. A service
// command needs its key, the window "main" and the local page: "plugin:dialog|open" from "main"
// passes, while the same call from another window is refused with "Command plugin:dialog|open not
// allowed by ACL". An unlisted service command gets this same not-allowed text, not the not-found
// one.
Status admit_call(const PermissionTable& table, std::string_view command, const CallOrigin& origin) {
    const bool service = command.starts_with(kServicePrefix);
    if (!service && origin.local_page) return {};
    const bool granted = table.allowed.contains(command) && origin.window_label == table.grant_window && origin.local_page;
    if (!granted) return fail(not_allowed_text(command));
    return {};
}

bool opener_url_allowed(const PermissionTable& table, std::string_view url) {
    for (const auto& pattern : table.opener_url_scope) {
        std::string_view prefix(pattern);
        prefix.remove_suffix(1);
        if (url.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace tarvelin
