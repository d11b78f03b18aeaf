#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "model/call_args.hpp"
#include "platform/executable_path.hpp"
#include "platform/idle_memory.hpp"
#include "platform/single_instance.hpp"
#include "shell/bridge_script.hpp"
#include "shell/desktop_services.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk/xembed_tray.hpp"
#include "shell/manifest.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct UserScriptUnref {
    void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};

struct MainCall {
    std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
    std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
    call->fn();
    return G_SOURCE_REMOVE;
}

// The services behind the application handle: events go into the page, the rest to the desktop.
class GtkAppHandle final : public AppHandle {
public:
    GtkAppHandle(GtkShell& shell, const EventListeners& listeners) : shell_(shell), listeners_(listeners) {}

    Status emit(std::string_view event) override {
        auto script = "window.__TARVELIN__ && window.__TARVELIN__.__emit(" + json(std::string(event)).dump() + ", null)";
        run_on_main([this, event = std::string(event), script] {
            if (listeners_.listened(event)) shell_.evaluate(script);
        });
        return {};
    }
    Status notify(const std::string& title, const std::string& body) override { return show_notification(title, body); }
    Status open(const std::string& target) override { return open_with_default(target); }
    Status reveal(const std::filesystem::path& item) override { return reveal_in_file_manager(item); }

private:
    GtkShell& shell_;
    const EventListeners& listeners_;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer shell) {
    static_cast<GtkShell*>(shell)->serve_request(request);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer shell) {
    static_cast<GtkShell*>(shell)->receive_call(message, reply);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer shell) {
    return static_cast<GtkShell*>(shell)->window_event(WindowEvent::CloseRequested) ? TRUE : FALSE;
}

void on_menu_item(GtkMenuItem* item, gpointer shell) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarvelin-id"));
    static_cast<GtkShell*>(shell)->menu_chosen(id ? id : "");
}

gboolean on_instance_request(gint connection, GIOCondition, gpointer shell) {
    const auto request = read_instance_request(connection);
    if (request == InstanceRequest::Pending) return G_SOURCE_CONTINUE;
    ::close(connection);
    if (request == InstanceRequest::Show) static_cast<GtkShell*>(shell)->show_requested();
    return G_SOURCE_REMOVE;
}

gboolean on_instance_connection(gint listener, GIOCondition, gpointer shell) {
    int connection;
    while ((connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
        g_unix_fd_add(connection, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_instance_request, shell);
    return G_SOURCE_CONTINUE;
}

ObjectPtr<GdkPixbuf> icon_pixbuf(const IconImage& icon) {
    BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return ObjectPtr<GdkPixbuf>(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
}

bool is_own_page(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(manifest::kScheme) + "://localhost/");
}

// A StatusNotifier host shows indicators; without one, ayatana-appindicator falls back to the
// XEmbed notification area of X11 desktops.
bool status_notifier_host_present() {
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    VariantPtr answer(g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr));
    if (!answer) return false;
    VariantPtr value(g_variant_get_child_value(answer.get(), 0));
    VariantPtr inner(g_variant_get_variant(value.get()));
    return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
}

// Calls `fn` with the dialog's answer once, then destroys the dialog.
void on_response(GtkWidget* dialog, std::function<void(GtkDialog*, gint)> fn) {
    using Fn = std::function<void(GtkDialog*, gint)>;
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              (*static_cast<Fn*>(data))(d, response);
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          new Fn(std::move(fn)), +[](gpointer data, GClosure*) { delete static_cast<Fn*>(data); },
                          GConnectFlags(0));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        auto* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
}

std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        TextPtr name(static_cast<gchar*>(n->data));
        paths.emplace_back(name.get());
    }
    g_slist_free(names);
    return paths;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    g_main_context_invoke(nullptr, run_main_call, new MainCall{std::move(fn)});
}

GtkShell::GtkShell(AppContext context, std::vector<std::string> arguments, std::filesystem::path data_dir,
                   MachineServices machine, Hooks hooks)
    : context_(std::move(context)),
      arguments_(std::move(arguments)),
      data_dir_(std::move(data_dir)),
      machine_(std::move(machine)),
      hooks_(std::move(hooks)),
      runtime_(std::make_unique<Runtime>()),
      calls_(context_.permissions, user_autostart_entry(), *this, [this](std::string name, json args, Reply reply) {
          return hooks_.own_commands && hooks_.own_commands(*this, std::move(name), std::move(args), std::move(reply));
      }) {
    handle_ = std::make_shared<GtkAppHandle>(*this, calls_.listeners());
}

GtkShell::~GtkShell() {
    if (release_timer_) g_source_remove(release_timer_);
}

Status GtkShell::create_main_window() {
    const auto& main_window = manifest::kMainWindow;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(main_window.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), main_window.width, main_window.height);
    GdkGeometry limits{};
    limits.min_width = main_window.min_width;
    limits.min_height = main_window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (context_.default_icon) gtk_window_set_icon(GTK_WINDOW(window_), icon_pixbuf(*context_.default_icon).get());
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    return create_web_view();
}

// A web view of its own web context each time: releasing it ends the page's web process and
// the network process with it.
Status GtkShell::create_web_view() {
    // The web view's profile and caches live in the data folder (or where portable mode puts
    // them), never in folders of the desktop's own naming.
    std::filesystem::path profile = data_dir_ / "webview";
    if (const char* portable = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); portable && *portable) profile = portable;
    const auto cache = profile / "cache";
    ObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    ObjectPtr<WebKitWebContext> web_context(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    // One local document: no page cache, the smallest memory caches.
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(manifest::kScheme);
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string bridge(bridge_script());
    std::unique_ptr<WebKitUserScript, UserScriptUnref> script(webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    g_signal_connect(content.get(), "script-message-with-reply-received::tarvelin", G_CALLBACK(on_call), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "tarvelin", nullptr))
        return fail("cannot register the page's message handler");

    // The page draws a few panels; software drawing spares the web process a GL stack.
    ObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                         content.get(), "settings", settings.get(), nullptr));
    const auto& colour = manifest::kMainWindow.background;
    const GdkRGBA background{colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0, colour[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    return {};
}

void GtkShell::watch_show_requests(int listener) {
    if (listener >= 0) g_unix_fd_add(listener, G_IO_IN, on_instance_connection, this);
}

int GtkShell::run(std::function<void(GtkShell&)> setup) {
    run_on_main([this, setup = std::move(setup)] { setup(*this); });
    gtk_main();
    return exit_code_;
}

void GtkShell::evaluate(const std::string& script) {
    if (view_ && page_loaded_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::load_page() {
    calls_.listeners().clear();
    if (!view_) {
        if (auto made = create_web_view(); !made) return;
    }
    page_loaded_ = true;
    webkit_web_view_load_uri(view_, std::string(manifest::kStartUrl).c_str());
}

void GtkShell::release_page() {
    calls_.listeners().clear();
    page_loaded_ = false;
    gtk_widget_destroy(GTK_WIDGET(std::exchange(view_, nullptr)));
}

// First the page goes, then, once its processes have ended and the code they shared is this
// process's alone, the idle memory.
gboolean GtkShell::on_release_timer(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->release_timer_ = 0;
    if (gtk_widget_get_visible(shell->window_)) return G_SOURCE_REMOVE;
    if (shell->view_) {
        shell->release_page();
        shell->release_timer_ = g_timeout_add_seconds(kReleaseGraceSeconds, on_release_timer, shell);
    } else {
        give_back_idle_memory();
    }
    return G_SOURCE_REMOVE;
}

void GtkShell::serve_request(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto body = asset_get(context_.assets, path);
    const bool found = body.has_value();
    if (!found) body = "not found";
    BytesPtr bytes(g_bytes_new(body->data(), body->size()));
    ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                found ? std::string(media_type_for(path)).c_str() : "text/plain");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp_header_for(context_.assets, path).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::receive_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The reply goes back on the main thread, whichever thread answers.
    Reply answer = [reply, js](Result<JsonAnswer> result) {
        auto text = reply_text(result);
        run_on_main([reply, js, text = std::move(text)] {
            ObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    TextPtr raw(jsc_value_to_string(message));
    auto call = parse_call_args(raw ? raw.get() : "");
    if (!call) return answer(fail(call.error()));
    const CallOrigin origin{std::string(manifest::kMainWindow.label), is_own_page(webkit_web_view_get_uri(view_))};
    calls_.call(origin, call->cmd, std::move(call->args), std::move(answer));
}

Status GtkShell::add_tray(const TraySpec& spec) {
    // The indicator takes its icon from a file; it lies in the data folder.
    const auto folder = data_dir_ / "tray";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string icon_name(spec.id);
    const auto file = folder / (icon_name + ".png");
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(icon_pixbuf(*context_.default_icon).get(), file.c_str(), "png", &raw_error, nullptr)) {
        ErrorPtr error(raw_error);
        return fail(error ? error->message : "cannot write the tray icon");
    }

    tray_menu_ = gtk_menu_new();
    for (const auto& entry : spec.menu) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!entry.id.empty()) {
            g_object_set_data_full(G_OBJECT(item), "tarvelin-id", g_strdup(std::string(entry.id).c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), this);
            tray_items_.emplace(std::string(entry.id), item);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
    }
    gtk_widget_show_all(tray_menu_);

    auto* indicator = app_indicator_new_with_path(icon_name.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    app_indicator_set_title(indicator, std::string(spec.tooltip).c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu_));
    // StatusNotifier hosts send no left click; the middle click stands in for it and opens the
    // window through the first item of the menu.
    if (!spec.menu.empty() && !spec.menu.front().id.empty())
        app_indicator_set_secondary_activate_target(indicator, tray_items_.at(std::string(spec.menu.front().id)));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = G_OBJECT(indicator);
    tray_visible_ = status_notifier_host_present() || xembed_tray_present();
    return {};
}

void GtkShell::menu_chosen(const std::string& id) {
    if (hooks_.menu_event) hooks_.menu_event(*this, id);
}

bool GtkShell::window_event(WindowEvent event) { return hooks_.window_event && hooks_.window_event(*this, event); }

void GtkShell::show_requested() {
    if (hooks_.show_requested) hooks_.show_requested(*this);
}

void GtkShell::exit(int code) {
    run_on_main([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

void GtkShell::manage(std::shared_ptr<AppState> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}

std::shared_ptr<AppState> GtkShell::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

AutostartEntry GtkShell::autostart() const { return user_autostart_entry(); }

Status GtkShell::show() {
    if (release_timer_) g_source_remove(std::exchange(release_timer_, 0));
    if (!page_loaded_) load_page();
    gtk_widget_show(window_);
    return {};
}

Status GtkShell::hide() {
    gtk_widget_hide(window_);
    if (view_ && !release_timer_) release_timer_ = g_timeout_add_seconds(kReleaseGraceSeconds, on_release_timer, this);
    return {};
}

Status GtkShell::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

Status GtkShell::set_focus() {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Status GtkShell::window(WindowOp op) {
    switch (op) {
        case WindowOp::Show: return show();
        case WindowOp::Hide: return hide();
        case WindowOp::Minimize: gtk_window_iconify(GTK_WINDOW(window_)); return {};
        case WindowOp::Close: gtk_window_close(GTK_WINDOW(window_)); return {};
        case WindowOp::SetFocus: return set_focus();
    }
    return {};
}

Status GtkShell::set_title(const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
}

void GtkShell::message(std::string text, std::string title, std::string buttons, std::function<void(std::string)> done) {
    const bool ask = buttons == "OkCancel";
    auto* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(manifest::kMainWindow.title).c_str() : title.c_str());
    on_response(dialog, [done = std::move(done)](GtkDialog*, gint response) {
        done(response == GTK_RESPONSE_OK ? "Ok" : "Cancel");
    });
    gtk_widget_show(dialog);
}

void GtkShell::run_file_dialog(GtkWidget* dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
    file_dialog_ = dialog;
    on_response(dialog, [this, done = std::move(done)](GtkDialog* d, gint response) {
        file_dialog_closed();
        if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
        done(chosen_files(GTK_FILE_CHOOSER(d)));
    });
    gtk_widget_show(dialog);
}

void GtkShell::save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) {
    auto* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                               "取消", GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::filesystem::path suggested(request.default_path);
    if (suggested.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
    if (!suggested.filename().empty()) gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
    add_filters(chooser, request.filters);
    run_file_dialog(dialog, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
        done(paths && !paths->empty() ? std::optional<std::string>(paths->front()) : std::nullopt);
    });
}

void GtkShell::open(OpenDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) {
    const auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(window_), action, "取消",
                                               GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (!request.default_path.empty()) gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    add_filters(chooser, request.filters);
    run_file_dialog(dialog, std::move(done));
}

Status GtkShell::restart() {
    const auto exe = executable_path();
    if (!exe) return fail("cannot find the program's executable");
    // The same process image starts anew: the instance socket closes on exec, so the new start
    // holds the name again.
    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(exe->c_str(), argv.data());
    return fail(os_error_text(std::error_code(errno, std::generic_category())));
}

Status GtkShell::open_url(const std::string& url) { return open_with_default(url); }
Status GtkShell::reveal(const std::filesystem::path& item) { return reveal_in_file_manager(item); }
Status GtkShell::notify(const std::string& title, const std::string& body) { return show_notification(title, body); }

}  // namespace tarvelin
