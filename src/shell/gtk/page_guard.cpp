#include "shell/gtk/page_guard.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "shell/gobject_ptr.hpp"

namespace tarvelin {
namespace {

// Anything else goes to the page or the web view's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer own_prefix) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window would be a second page beside the window's; links for one reach the desktop's
    // browser through the page's opener instead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        is_page_address(uri, *static_cast<const std::string*>(own_prefix)))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// What the context menu may keep: editing, the clipboard, spelling and input methods.
constexpr WebKitContextMenuAction kKeptActions[] = {
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
};

bool kept(WebKitContextMenuItem* item) {
    return std::ranges::find(kKeptActions, webkit_context_menu_item_get_stock_action(item)) != std::end(kKeptActions);
}

// Back, Forward, Reload, Open link and the like go; separators stay only between kept items.
// Nothing left: no menu at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> dropped;
    WebKitContextMenuItem* separator = nullptr;  // after the last kept item, not yet needed
    bool any_kept = false;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (separator || !any_kept) dropped.push_back(item);
            if (any_kept && !separator) separator = item;
        } else if (kept(item)) {
            any_kept = true;
            separator = nullptr;
        } else {
            dropped.push_back(item);
        }
    }
    if (separator) dropped.push_back(separator);
    for (auto* item : dropped) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Files dragged in from another program (a file manager offers them as a URI list). The web view
// would put their address into a text field or open them in place of the page. Drags within the
// page itself come from a widget of this process.
bool is_file_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        TextPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
        if (name && std::string_view(name.get()) == "text/uri-list") return true;
    }
    return false;
}

// The handlers run before the web view's own and end the signal there, so the web view never
// sees a file drag: its pointer shows that nothing can be dropped, and a drop is answered as failed.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_file_drag(context)) return FALSE;
    gdk_drag_status(context, GdkDragAction(0), time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!is_file_drag(context)) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
    if (is_file_drag(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

}  // namespace

bool is_page_address(const char* uri, const std::string& own_prefix) {
    return uri && std::string_view(uri).starts_with(own_prefix);
}

void guard_page(WebKitWebView* view, const std::string& own_prefix) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<std::string*>(&own_prefix));
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
}

}  // namespace tarvelin
