// The control channel of the test program: the product's own entry (src/app/main.cpp) linked with
// this file, so the end-to-end tests drive the very program users run while the product itself
// carries no way in. The channel finds what it drives the way a user sees it, through GTK's list
// of windows: the window with the web view, the open file or message dialog, the tray menu.
//
// TARVELIN_TEST_CONTROL names a folder the test made, owned by this user and closed to others
// (mode 0700); the channel listens on "control.sock" inside it. It never removes a file: when the
// name is taken, or the folder is not private, it says so on stderr and stays closed.
//
// Each request is one line of JSON, each answer one line {"ok": value} or {"err": text}:
//   {"op": "eval", "script": body}       runs `body` as an async function in the page
//   {"op": "dialog", "path": p}          answers the open file dialog with p (null cancels)
//   {"op": "folder"}                     the folder the open file dialog shows
//   {"op": "message", "answer": label}   the open message dialog's text and button labels;
//                                        with an answer, presses the button of that label
//   {"op": "menu", "label": label}       chooses the tray menu item of that label
//   {"op": "popup"}                      the texts of the popup menu on the screen (a context
//                                        menu), or null when none is shown
//   {"op": "close"}                      asks the window to close, as its close button does
//   {"op": "window"}                     {"visible": bool}
//   {"op": "tray"}                       {"embedded": bool}: whether a tray shows the XEmbed icon
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gobject_ptr.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Session {
    ObjectPtr<GSocketConnection> connection;
    ObjectPtr<GDataInputStream> input;
};
using SessionPtr = std::shared_ptr<Session>;

void answer(const SessionPtr& session, const ordered_json& reply) {
    const std::string line = reply.dump() + "\n";
    auto* out = g_io_stream_get_output_stream(G_IO_STREAM(session->connection.get()));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void ok(const SessionPtr& session, ordered_json value) { answer(session, {{"ok", std::move(value)}}); }
void err(const SessionPtr& session, const std::string& text) { answer(session, {{"err", text}}); }

// The first window of the application that `match` accepts.
template <class Match>
GtkWindow* find_window(Match match) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next)
        if (match(GTK_WINDOW(w->data))) found = GTK_WINDOW(w->data);
    g_list_free(windows);
    return found;
}

WebKitWebView* web_view_of(GtkWindow* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// The program's one plain top-level window (the tray's XEmbed icon, its menu and the dialogs are
// windows of other kinds); it has its web view from the first show on.
GtkWindow* main_window() {
    return find_window([](GtkWindow* w) {
        return G_OBJECT_TYPE(w) == GTK_TYPE_WINDOW && gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL;
    });
}

GtkWindow* shown_dialog(GType type) {
    return find_window([type](GtkWindow* w) {
        return G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(GTK_WIDGET(w));
    });
}

void eval(const SessionPtr& session, const std::string& script) {
    GtkWindow* window = main_window();
    WebKitWebView* view = window ? web_view_of(window) : nullptr;
    if (!view || !webkit_web_view_get_uri(view)) return err(session, "page not loaded");
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, "tarvelin-test-control", nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SessionPtr> session(static_cast<SessionPtr*>(data));
            GError* raw = nullptr;
            ObjectPtr<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw));
            ErrorPtr error(raw);
            if (!value) return err(*session, error ? error->message : "no value");
            if (jsc_value_is_undefined(value.get())) return ok(*session, nullptr);
            TextPtr text(jsc_value_to_json(value.get(), 0));
            ok(*session, ordered_json::parse(text ? text.get() : "null", nullptr, false));
        },
        new SessionPtr(session));
}

void file_dialog(const SessionPtr& session, const json& path) {
    GtkWindow* dialog = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (!dialog) return err(session, "no file dialog is open");
    if (!path.is_string()) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return ok(session, nullptr);
    }
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    const std::filesystem::path chosen(path.get<std::string>());
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(chooser, chosen.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, chosen.filename().c_str());
    } else {
        gtk_file_chooser_select_filename(chooser, chosen.c_str());
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ok(session, nullptr);
}

void dialog_folder(const SessionPtr& session) {
    GtkWindow* dialog = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (!dialog) return err(session, "no file dialog is open");
    TextPtr folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
    ok(session, folder ? ordered_json(folder.get()) : ordered_json());
}

// Every button below `widget`, in the order they are laid out.
void buttons_in(GtkWidget* widget, std::vector<GtkButton*>& found) {
    if (GTK_IS_BUTTON(widget)) return found.push_back(GTK_BUTTON(widget));
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) buttons_in(GTK_WIDGET(c->data), found);
    g_list_free(children);
}

void message_dialog(const SessionPtr& session, const json& answer_label) {
    GtkWindow* dialog = shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
    if (!dialog) return err(session, "no message dialog is open");
    std::vector<GtkButton*> found;
    buttons_in(GTK_WIDGET(dialog), found);
    ordered_json buttons = ordered_json::array();
    GtkButton* pressed = nullptr;
    for (GtkButton* button : found) {
        const char* label = gtk_button_get_label(button);
        if (!label) continue;
        if (answer_label.is_string() && label == answer_label.get<std::string>()) pressed = button;
        buttons.push_back(label);
    }
    gchar* raw_text = nullptr;
    g_object_get(dialog, "text", &raw_text, nullptr);
    TextPtr text(raw_text);
    ordered_json reply{{"text", text ? text.get() : ""}, {"buttons", buttons}};
    if (answer_label.is_string() && !pressed) return err(session, "no button labelled " + answer_label.dump());
    ok(session, std::move(reply));
    if (pressed) gtk_button_clicked(pressed);
}

void menu_item(const SessionPtr& session, const std::string& label) {
    GtkMenuItem* item = nullptr;
    find_window([&](GtkWindow* w) {
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(w));
        if (!menu || !GTK_IS_MENU(menu)) return false;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* c = children; c && !item; c = c->next) {
            const char* text = GTK_IS_MENU_ITEM(c->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)) : nullptr;
            if (text && label == text) item = GTK_MENU_ITEM(c->data);
        }
        g_list_free(children);
        return item != nullptr;
    });
    if (!item) return err(session, "no tray menu item labelled " + label);
    ok(session, nullptr);
    gtk_menu_item_activate(item);
}

// Every text of the labels below `widget`.
void texts_in(GtkWidget* widget, ordered_json& found) {
    if (GTK_IS_LABEL(widget)) return found.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) texts_in(GTK_WIDGET(c->data), found);
    g_list_free(children);
}

// The tray's XEmbed icon is a plug of its own, embedded while a tray shows it.
void tray(const SessionPtr& session) {
    bool embedded = false;
    find_window([&](GtkWindow* w) { return GTK_IS_PLUG(w) && (embedded = gtk_plug_get_embedded(GTK_PLUG(w))); });
    ok(session, {{"embedded", embedded}});
}

void popup(const SessionPtr& session) {
    ordered_json texts;
    find_window([&](GtkWindow* w) {
        GtkWidget* menu = gtk_bin_get_child(GTK_BIN(w));
        if (!menu || !GTK_IS_MENU(menu) || !gtk_widget_get_visible(GTK_WIDGET(w))) return false;
        texts = ordered_json::array();
        texts_in(menu, texts);
        return true;
    });
    ok(session, std::move(texts));
}

void handle(const SessionPtr& session, const json& request) {
    const std::string op = request.value("op", "");
    if (op == "eval") return eval(session, request.value("script", ""));
    if (op == "dialog") return file_dialog(session, request.value("path", json()));
    if (op == "folder") return dialog_folder(session);
    if (op == "message") return message_dialog(session, request.value("answer", json()));
    if (op == "menu") return menu_item(session, request.value("label", ""));
    if (op == "popup") return popup(session);
    if (op == "tray") return tray(session);
    GtkWindow* window = main_window();
    if (!window) return err(session, "no main window");
    if (op == "close") {
        gtk_window_close(window);
        return ok(session, nullptr);
    }
    if (op == "window") return ok(session, {{"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))}});
    err(session, "unknown op " + json(op).dump());
}

void read_next(SessionPtr session) {
    auto* input = session->input.get();
    g_data_input_stream_read_line_async(
        input, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* stream, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SessionPtr> session(static_cast<SessionPtr*>(data));
            TextPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(stream), result, nullptr, nullptr));
            if (!line) return;  // the test closed the connection
            const auto request = json::parse(line.get(), nullptr, false);
            if (request.is_object())
                handle(*session, request);
            else
                err(*session, "not a JSON object");
            read_next(std::move(*session));
        },
        new SessionPtr(std::move(session)));
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
    auto session = std::make_shared<Session>();
    session->connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
    session->input.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
    read_next(std::move(session));
    return TRUE;
}

// Says on stderr why the channel stays closed; answers -1 for want of a socket.
int refuse(const std::string& why) {
    std::fprintf(stderr, "test control channel not opened: %s\n", why.c_str());
    return -1;
}

// The listening socket in the private folder, or -1. Its mode is set before it listens, so
// nobody can connect before then.
int listen_in(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return refuse(folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return refuse(folder.string() + " is not a folder of this user closed to others");
    const auto path = folder / "control.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) return refuse(path.string() + ": path too long");
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
        const int failure = errno;
        if (fd >= 0) ::close(fd);
        return refuse(path.string() + ": " + std::strerror(failure));
    }
    return fd;
}

gboolean open_channel(gpointer) {
    const char* folder = std::getenv("TARVELIN_TEST_CONTROL");
    if (!folder || !*folder) return G_SOURCE_REMOVE;
    const int fd = listen_in(folder);
    if (fd < 0) return G_SOURCE_REMOVE;
    GError* raw = nullptr;
    ObjectPtr<GSocket> socket(g_socket_new_from_fd(fd, &raw));
    ErrorPtr error(raw);
    if (!socket) ::close(fd);
    // Lives as long as the process.
    auto* service = g_socket_service_new();
    if (!socket || !g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket.get(), nullptr, nullptr)) {
        refuse(error ? error->message : "the socket cannot be watched");
        return G_SOURCE_REMOVE;
    }
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
    g_socket_service_start(service);
    return G_SOURCE_REMOVE;
}

// Scheduled before the program's entry runs: the channel opens on the first turn of the event
// loop, once the window exists. A start that hands over to a running instance never gets there.
[[gnu::constructor]] void schedule_channel() { g_idle_add(open_channel, nullptr); }

}  // namespace
}  // namespace tarvelin
