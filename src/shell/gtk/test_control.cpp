/*
 * Serves the end-to-end tests over a Unix socket. open_test_control listens at the path from the
 * environment, and on_incoming turns each connection into a Session. read_next reads that session
 * one line at a time, hands each JSON object to TestControl::handle, and then reads on. Each
 * pending asynchronous call holds its own SessionPtr, so a session lives until its last read or
 * script has finished. An eval is answered when its script settles, which can be after later
 * requests have been answered.
 */
#include "shell/gtk/test_control.hpp"

#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "shell/gobject_ptr.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

// Shared by the pending line read and any running scripts: connection keeps the socket open for
// answer's writes, and input reads it line by line.
struct Session {
    ObjectPtr<GSocketConnection> connection;
    ObjectPtr<GDataInputStream> input;
    GtkShell* shell;
};
using SessionPtr = std::shared_ptr<Session>;

// Blocks until the whole line is written; the newline ends each reply, and a failed write is not
// reported.
void answer(const SessionPtr& session, const nlohmann::ordered_json& reply) {
    const std::string line = reply.dump() + "\n";
    auto* out = g_io_stream_get_output_stream(G_IO_STREAM(session->connection.get()));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void ok(const SessionPtr& session, nlohmann::ordered_json value) {
    nlohmann::ordered_json reply;
    reply["ok"] = std::move(value);
    answer(session, reply);
}
void err(const SessionPtr& session, const std::string& text) {
    nlohmann::ordered_json reply;
    reply["err"] = text;
    answer(session, reply);
}

void read_next(SessionPtr session);

}  // namespace

// Reaches into the shell's window, page, dialog and tray on the tests' behalf.
class TestControl {
public:
    // Answers each request once, here or, for eval, from the script's callback; a request without
    // "op" looks up the empty string and gets "unknown op", and an unlisted menu id gets "no such
    // menu item".
    static void handle(const SessionPtr& session, const json& request) {
        GtkShell& shell = *session->shell;
        const std::string op = request.value("op", "");
        if (op == "eval") return eval(session, request.value("script", ""));
        if (op == "dialog") return dialog(session, request.value("path", json()));
        if (op == "menu") {
            auto item = shell.tray_items_.find(request.value("id", ""));
            if (item == shell.tray_items_.end()) return err(session, "no such menu item");
            gtk_menu_item_activate(GTK_MENU_ITEM(item->second));
            return ok(session, nullptr);
        }
        if (op == "close") {
            gtk_window_close(GTK_WINDOW(shell.window_));
            return ok(session, nullptr);
        }
        if (op == "window")
            return ok(session, nlohmann::ordered_json{
                                   {"visible", static_cast<bool>(gtk_widget_get_visible(shell.window_))},
                                   {"page", shell.page_loaded_}});
        err(session, "unknown op");
    }

private:
    static void eval(const SessionPtr& session, const std::string& script) {
        GtkShell& shell = *session->shell;
        if (!shell.page_loaded_) return err(session, "page not loaded");
        // Runs the script as the body of an async function with no arguments, in the script world
        // of this name; the SessionPtr passed as user data keeps the session alive until the
        // callback frees it.
        webkit_web_view_call_async_javascript_function(
            shell.view_, script.c_str(), -1, nullptr, nullptr, "tarvelin-test-control", nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<SessionPtr> session(static_cast<SessionPtr*>(data));
                GError* raw = nullptr;
                ObjectPtr<JSCValue> value(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw));
                ErrorPtr error(raw);
                if (!value) return err(*session, error ? error->message : "no value");
                // Undefined has no JSON text, so a script that returns nothing is answered with
                // null.
                if (jsc_value_is_undefined(value.get())) return ok(*session, nullptr);
                TextPtr text(jsc_value_to_json(value.get(), 0));
                ok(*session, nlohmann::ordered_json::parse(text ? text.get() : "null", nullptr, false));
            },
            new SessionPtr(session));
    }

    static void dialog(const SessionPtr& session, const json& path) {
        GtkShell& shell = *session->shell;
        // A non-null file_dialog_ means a file dialog is open; any path that is not a string, null
        // or absent, cancels it.
        if (!shell.file_dialog_) return err(session, "no dialog");
        auto* chooser = GTK_FILE_CHOOSER(shell.file_dialog_);
        if (!path.is_string()) {
            gtk_dialog_response(GTK_DIALOG(shell.file_dialog_), GTK_RESPONSE_CANCEL);
            return ok(session, nullptr);
        }
        const std::filesystem::path chosen(path.get<std::string>());
        // A save dialog takes folder and name apart, so /tmp/out/a.txt sets the folder /tmp/out
        // and the name a.txt, while an open dialog selects the file directly.
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_current_folder(chooser, chosen.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, chosen.filename().c_str());
        } else {
            gtk_file_chooser_select_filename(chooser, chosen.c_str());
        }
        gtk_dialog_response(GTK_DIALOG(shell.file_dialog_), GTK_RESPONSE_ACCEPT);
        ok(session, nullptr);
    }
};

namespace {

void read_next(SessionPtr session) {
    auto* input = session->input.get();
    g_data_input_stream_read_line_async(
        input, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* stream, GAsyncResult* result, gpointer data) {
            std::unique_ptr<SessionPtr> session(static_cast<SessionPtr*>(data));
            // The read error is dropped, so a failed read ends the session the same way a closed
            // connection does, by releasing the last SessionPtr.
            TextPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(stream), result, nullptr, nullptr));
            if (!line) return;  // the test closed the connection
            // Parsed without exceptions: text that is not JSON, or JSON that is no object, gets
            // the error line and reading goes on.
            const auto request = json::parse(line.get(), nullptr, false);
            if (request.is_object())
                TestControl::handle(*session, request);
            else
                err(*session, "not a JSON object");
            // The next read starts only after handle has returned, so requests that are answered
            // at once are answered in order.
            read_next(std::move(*session));
        },
        new SessionPtr(std::move(session)));
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer shell) {
    auto session = std::make_shared<Session>();
    // The socket service drops its own reference once this handler returns, so the session takes
    // one of its own.
    session->connection.reset(G_SOCKET_CONNECTION(g_object_ref(connection)));
    session->input.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
    session->shell = static_cast<GtkShell*>(shell);
    read_next(std::move(session));
    return TRUE;
}

}  // namespace

void open_test_control(GtkShell& shell) {
    const char* path = std::getenv(kTestControlVariable);
    if (!path || !*path) return;
    // A socket left by an earlier image of this process (a restart) would block the address.
    std::error_code ec;
    // Removal errors, a missing file among them, go to ec and are ignored.
    std::filesystem::remove(path, ec);
    // Lives as long as the process.
    auto* service = g_socket_service_new();
    ObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path));
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr))
        return;
    ::chmod(path, 0600);
    // The shell is kept as a raw pointer for every later connection, so it has to outlive the
    // service.
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &shell);
    g_socket_service_start(service);
}

}  // namespace tarvelin
