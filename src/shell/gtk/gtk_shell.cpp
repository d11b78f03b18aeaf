#include "shell/gtk/gtk_shell.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "model/call_args.hpp"
#include "shell/bridge_script.hpp"
#include "shell/desktop_services.hpp"
#include "shell/manifest.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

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

GdkPixbuf* icon_pixbuf(const IconImage& icon) {
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

bool is_own_page(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(manifest::kScheme) + "://localhost/");
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    g_main_context_invoke(nullptr, run_main_call, new MainCall{std::move(fn)});
}

GtkShell::GtkShell(AppContext context, std::vector<std::string> arguments, std::filesystem::path data_dir, Hooks hooks)
    : context_(std::move(context)),
      arguments_(std::move(arguments)),
      data_dir_(std::move(data_dir)),
      hooks_(std::move(hooks)),
      runtime_(std::make_unique<Runtime>()),
      calls_(context_.permissions, user_autostart_entry(), *this, [this](std::string name, json args, Reply reply) {
          return hooks_.own_commands && hooks_.own_commands(*this, std::move(name), std::move(args), std::move(reply));
      }) {
    handle_ = std::make_shared<GtkAppHandle>(*this, calls_.listeners());
}

GtkShell::~GtkShell() = default;

Status GtkShell::create_main_window() {
    const auto& spec = manifest::kMainWindow;
    WebKitWebsiteDataManager* data_manager = nullptr;
    if (const char* profile = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); profile && *profile) {
        const auto cache = (std::filesystem::path(profile) / "cache").string();
        data_manager = webkit_website_data_manager_new("base-data-directory", profile, "base-cache-directory",
                                                       cache.c_str(), nullptr);
    }
    auto* web_context = data_manager ? webkit_web_context_new_with_website_data_manager(data_manager)
                                     : webkit_web_context_new();
    if (data_manager) g_object_unref(data_manager);
    const std::string scheme(manifest::kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    auto* content = webkit_user_content_manager_new();
    const std::string bridge(bridge_script());
    auto* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::tarvelin", G_CALLBACK(on_call), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarvelin", nullptr))
        return fail("cannot register the page's message handler");

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(web_context);
    g_object_unref(content);
    const GdkRGBA background{spec.background[0] / 255.0, spec.background[1] / 255.0, spec.background[2] / 255.0,
                             spec.background[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(spec.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    GdkGeometry limits{};
    limits.min_width = spec.min_width;
    limits.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (context_.default_icon) {
        auto* pixbuf = icon_pixbuf(*context_.default_icon);
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        g_object_unref(pixbuf);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, std::string(manifest::kStartUrl).c_str());
    return {};
}

int GtkShell::run(std::function<void(GtkShell&)> setup) {
    run_on_main([this, setup = std::move(setup)] { setup(*this); });
    gtk_main();
    return exit_code_;
}

void GtkShell::evaluate(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::serve_request(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto body = asset_get(context_.assets, path);
    const bool found = body.has_value();
    if (!found) body = "not found";
    auto* bytes = g_bytes_new(body->data(), body->size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response,
                                                found ? std::string(media_type_for(path)).c_str() : "text/plain");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp_header_for(context_.assets, path).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void GtkShell::receive_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The reply goes back on the main thread, whichever thread answers.
    Reply answer = [reply, js](Result<nlohmann::ordered_json> result) {
        auto text = reply_text(result);
        run_on_main([reply, js, text = std::move(text)] {
            auto* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    char* raw = jsc_value_to_string(message);
    auto call = parse_call_args(raw ? raw : "");
    g_free(raw);
    if (!call) return answer(fail(call.error()));
    const CallOrigin origin{std::string(manifest::kMainWindow.label), is_own_page(webkit_web_view_get_uri(view_))};
    calls_.call(origin, call->cmd, std::move(call->args), std::move(answer));
}

Status GtkShell::add_tray(const TraySpec& spec) {
    // The indicator takes its icon from a file; it lies in the user's runtime folder.
    const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / "tarvelin";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto* pixbuf = icon_pixbuf(*context_.default_icon);
    GError* error = nullptr;
    const std::string icon_name(spec.id);
    const auto file = folder / (icon_name + ".png");
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "cannot write the tray icon";
        g_clear_error(&error);
        return fail(text);
    }

    tray_menu_ = gtk_menu_new();
    for (const auto& entry : spec.menu) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!entry.id.empty()) {
            g_object_set_data_full(G_OBJECT(item), "tarvelin-id", g_strdup(std::string(entry.id).c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
    }
    gtk_widget_show_all(tray_menu_);

    auto* indicator = app_indicator_new_with_path(icon_name.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    app_indicator_set_title(indicator, std::string(spec.tooltip).c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tray_menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = G_OBJECT(indicator);
    return {};
}

void GtkShell::menu_chosen(const std::string& id) {
    if (hooks_.menu_event) hooks_.menu_event(*this, id);
}

bool GtkShell::window_event(WindowEvent event) { return hooks_.window_event && hooks_.window_event(*this, event); }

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
std::filesystem::path GtkShell::data_dir() const { return data_dir_; }

Status GtkShell::show() {
    gtk_widget_show(window_);
    return {};
}
Status GtkShell::hide() {
    gtk_widget_hide(window_);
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

void GtkShell::message(std::string text, std::string title, std::string buttons, std::function<void(std::string)> done) {
    const bool ask = buttons == "OkCancel";
    auto* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(manifest::kMainWindow.title).c_str() : title.c_str());
    auto* callback = new std::function<void(std::string)>(std::move(done));
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              auto* fn = static_cast<std::function<void(std::string)>*>(data);
                              (*fn)(response == GTK_RESPONSE_OK ? "Ok" : "Cancel");
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::string)>*>(data); },
                          GConnectFlags(0));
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
    for (const auto& filter : request.filters) {
        auto* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    using Done = std::function<void(std::optional<std::string>)>;
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              std::optional<std::string> path;
                              if (response == GTK_RESPONSE_ACCEPT) {
                                  if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                      path = name;
                                      g_free(name);
                                  }
                              }
                              (*static_cast<Done*>(data))(std::move(path));
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
}

Status GtkShell::open_url(const std::string& url) { return open_with_default(url); }

}  // namespace tarvelin
