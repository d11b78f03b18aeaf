/*
 * Runs the program's main window on GTK and WebKitGTK. GtkShell builds the window and the page
 * bridge at start, creates the web view only on the first show, serves the embedded assets under
 * the manifest's scheme, and passes page calls to calls_. Work from other threads reaches GTK
 * through run_on_main; replies to page calls and exit go that way. Tray, menu, window and
 * show-request events go to optional hooks, each skipped when unset. A timer, started at start and
 * on every hide, gives idle memory back after kIdleSeconds.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "model/call_args.hpp"
#include "platform/executable_path.hpp"
#include "platform/idle_memory.hpp"
#include "platform/user_folders.hpp"
#include "shell/bridge_script.hpp"
#include "shell/desktop_services.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk/desktop_tray.hpp"
#include "shell/gtk/page_guard.hpp"
#include "shell/gtk/show_requests.hpp"
#include "shell/app_manifest.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

using nlohmann::json;

struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// Releases a user script; the content manager keeps its own reference once the script is added.
struct UserScriptUnref {
    void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};

// Boxes the function so it can travel through a gpointer; run_main_call takes it back into a
// unique_ptr and deletes it after one run.
struct MainCall {
    std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
    std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
    call->fn();
    // Returning G_SOURCE_REMOVE makes each queued call run once.
    return G_SOURCE_REMOVE;
}

// The services behind the application handle: events go into the page, the rest to the desktop.
class GtkAppHandle final : public AppHandle {
public:
    GtkAppHandle(GtkShell& shell, const EventListeners& listeners) : shell_(shell), listeners_(listeners) {}

    Status emit(std::string_view event) override {
        // The event name is JSON-encoded so quotes or backslashes stay inside the string literal,
        // and the payload is always null: an event a"b gives __emit("a\"b", null).
        auto script = "window.__TARVELIN__ && window.__TARVELIN__.__emit(" + json(std::string(event)).dump() + ", null)";
        // The listener check and the evaluation run on the main thread, since emit may be called
        // from any thread; the name is copied because the view passed in need not outlive the
        // call.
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
    // Returning TRUE tells WebKit that the reply will be given through the reply object, which
    // receive_call may answer later.
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer shell) {
    // TRUE stops the default close, so the window is not destroyed, when the window_event hook
    // takes CloseRequested.
    return static_cast<GtkShell*>(shell)->window_event(WindowEvent::CloseRequested) ? TRUE : FALSE;
}

ObjectPtr<GdkPixbuf> icon_pixbuf(const IconImage& icon) {
    // The pixbuf reads 8-bit RGBA rows of width*4 bytes from a GBytes copy of the pixels and holds
    // its own reference to it, so the local one can go.
    BytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return ObjectPtr<GdkPixbuf>(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
}

// Calls `fn` with the dialog's answer once, then destroys the dialog.
void on_response(GtkWidget* dialog, std::function<void(GtkDialog*, gint)> fn) {
    using Fn = std::function<void(GtkDialog*, gint)>;
    // The dialog is destroyed after its first response, which disconnects the handler and frees
    // the heap-held function through the destroy notifier.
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
        // Each extension becomes a glob pattern: "png" gives "*.png".
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
}

std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        // Each name in the list belongs to the caller; TextPtr frees it after the copy, and only
        // the list cells are freed after the loop.
        TextPtr name(static_cast<gchar*>(n->data));
        paths.emplace_back(name.get());
    }
    g_slist_free(names);
    return paths;
}

// A file chooser takes the size it had last time, or one worked out from the font, which with the
// CJK fonts is taller than a laptop's screen. It is kept within nine tenths of the work area of
// the window's monitor (the rest for the window manager's frame) and centred on the window, so
// its buttons are always on the screen.
void fit_to_work_area(GtkWindow* dialog) {
    GtkWindow* parent = gtk_window_get_transient_for(dialog);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
    GdkWindow* shown = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
    // The monitor is the parent window's, else the primary one, else the first; with none at all
    // the dialog is left unchanged.
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry limits{};
    // A 1920x1040 work area, for example, allows at most 1728x936.
    limits.max_width = area.width * 9 / 10;
    limits.max_height = area.height * 9 / 10;
    gtk_window_set_geometry_hints(dialog, nullptr, &limits, GDK_HINT_MAX_SIZE);
    gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
}

// The option lists of the page's drop-downs are GTK popups drawn inside the web view's node;
// they take the page's colours: the elevated background, light text, the accent for the choice.
constexpr const char* kPopupCss = R"CSS(
webkitwebview window, webkitwebview window scrolledwindow, webkitwebview window treeview.view {
  background-color: #1e1e20;
  color: rgba(255, 255, 255, 0.85);
}
webkitwebview window scrolledwindow.frame { border: 1px solid rgba(255, 255, 255, 0.1); }
webkitwebview window treeview.view:selected { background-color: #0a84ff; color: #ffffff; }
)CSS";

// Where a save chooser opens. A bare name (the page suggests one) would open it in the program's
// working folder, which the user never chose: it opens in the desktop's documents folder when
// there is one, else in the home folder; a relative folder counts from there. Without either
// the chooser opens where GTK chooses.
std::optional<std::filesystem::path> save_folder(const std::filesystem::path& suggested) {
    const auto folder = suggested.parent_path();
    // An absolute folder in the suggestion is used as given: /tmp/out/a.txt opens in /tmp/out.
    if (folder.is_absolute()) return folder;
    const auto user = user_folders();
    auto start = documents_folder(user);
    std::error_code ec;
    // A documents folder that is missing, or cannot be checked, falls back to the home folder.
    if (!start || !std::filesystem::is_directory(*start, ec)) start = user.home;
    if (!start) return std::nullopt;
    // With documents at ~/Documents, "reports/a.csv" opens ~/Documents/reports and a bare "a.csv"
    // opens ~/Documents itself.
    return folder.empty() ? *start : *start / folder;
}

// The page is dark; what GTK draws for it (drop-down lists, dialogs, file choosers) is too.
void use_dark_look() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    ObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    // The provider is added for the whole screen at application priority; the screen keeps its own
    // reference, so releasing css on return keeps the rules.
    gtk_css_provider_load_from_data(css.get(), kPopupCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    // g_main_context_invoke runs fn directly when the calling thread owns the default context or
    // can take it as its thread default; otherwise fn is queued for the thread running that
    // context.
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
      calls_(context_.permissions, user_autostart_entry(user_folders()), *this,
             [this](std::string name, json args, Reply reply) {
                 // Commands calls_ does not handle go to the own_commands hook; without one the
                 // lambda returns false.
                 return hooks_.own_commands &&
                        hooks_.own_commands(*this, std::move(name), std::move(args), std::move(reply));
             }) {
    // The handle is made after calls_ is built, since it keeps a reference to calls_' listener
    // set.
    handle_ = std::make_shared<GtkAppHandle>(*this, calls_.listeners());
}

GtkShell::~GtkShell() {
    // A pending idle timer is removed so it never fires with a pointer to a destroyed shell.
    if (idle_timer_) g_source_remove(idle_timer_);
}

Status GtkShell::create_main_window() {
    use_dark_look();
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
    // Hidden from the start: a start that stays in the tray gives back its idle memory as well.
    idle_timer_ = g_timeout_add_seconds(kIdleSeconds, on_idle_timer, this);
    return create_page_bridge();
}

// The bridge is made with the window, so a fault in it stops the start; the web view that runs
// it waits for the first show.
Status GtkShell::create_page_bridge() {
    content_.reset(webkit_user_content_manager_new());
    const std::string bridge(bridge_script());
    std::unique_ptr<WebKitUserScript, UserScriptUnref> script(webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr));
    // The script is injected into the top frame at document start, so window.__TARVELIN__ exists
    // before the page's own scripts run.
    webkit_user_content_manager_add_script(content_.get(), script.get());
    // Connected under the detailed signal for "tarvelin", the handler name the bridge posts to,
    // before that handler is registered.
    g_signal_connect(content_.get(), "script-message-with-reply-received::tarvelin", G_CALLBACK(on_call), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "tarvelin", nullptr))
        return fail("cannot register the page's message handler");
    return {};
}

void GtkShell::create_web_view() {
    // The web view's profile and caches live in the data folder (or where portable mode puts
    // them), never in folders of the desktop's own naming.
    std::filesystem::path profile = data_dir_ / "webview";
    // A non-empty WEBVIEW2_USER_DATA_FOLDER replaces the profile folder; the cache still goes in
    // its "cache" subfolder.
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

    // The page draws a few panels; software drawing spares the web process a GL stack.
    ObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The view takes its own references to the context, content manager and settings, so the local
    // pointers can release theirs.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                         content_.get(), "settings", settings.get(), nullptr));
    // page_prefix_ is the same prefix receive_call checks to tell whether the view is on the
    // program's own page.
    guard_page(view_, page_prefix_);
    const auto& colour = manifest::kMainWindow.background;
    // Manifest channels in 0-255 are scaled to GDK's 0-1 range: 30 gives about 0.118.
    const GdkRGBA background{colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0, colour[3] / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, std::string(manifest::kStartUrl).c_str());
}

void GtkShell::watch_show_requests(int listener) {
    // Passes the effective user id along with the listener; show_requested is the callback for a
    // show request.
    serve_show_requests(listener, ::geteuid(), [this] { show_requested(); });
}

int GtkShell::run(std::function<void(GtkShell&)> setup) {
    run_on_main([this, setup = std::move(setup)] { setup(*this); });
    gtk_main();
    // Returns the code that exit() stored, once gtk_main has returned.
    return exit_code_;
}

void GtkShell::evaluate(const std::string& script) {
    // Before the first show there is no view, and the script is dropped.
    if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_idle_timer(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // Cleared first, so show() and hide() find no timer left to remove.
    shell->idle_timer_ = 0;
    give_back_idle_memory();
    return G_SOURCE_REMOVE;
}

void GtkShell::serve_request(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // An empty path and the root both serve /index.html.
    if (path.empty() || path == "/") path = "/index.html";
    auto body = asset_get(context_.assets, path);
    const bool found = body.has_value();
    // A missing asset, or one that does not decompress, is answered with 404 and plain text.
    if (!found) body = "not found";
    BytesPtr bytes(g_bytes_new(body->data(), body->size()));
    ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                found ? std::string(media_type_for(path)).c_str() : "text/plain");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every response, a 404 included, carries the policy that csp_header_for gives for the path.
    soup_message_headers_append(headers, "Content-Security-Policy", csp_header_for(context_.assets, path).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::receive_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The reply and the JS context each keep a reference until the answer is given, possibly later
    // and from another thread; the inner lambda drops both on the main thread.
    webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The reply goes back on the main thread, whichever thread answers.
    Reply answer = [reply, js](Result<JsonAnswer> result) {
        auto text = reply_text(std::move(result));
        run_on_main([reply, js, text = std::move(text)] {
            ObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    TextPtr raw(jsc_value_to_string(message));
    // A null conversion parses as empty text; a message that fails to parse is answered with the
    // parse error and never reaches calls_.
    auto call = parse_call_args(raw ? raw.get() : "");
    if (!call) return answer(fail(call.error()));
    // The origin tells calls_ whether the view's current address lies under page_prefix_.
    const CallOrigin origin{std::string(manifest::kMainWindow.label),
                            is_page_address(webkit_web_view_get_uri(view_), page_prefix_)};
    // The answer is moved into calls_, which gives it the command's result when the command
    // finishes.
    calls_.call(origin, call->cmd, std::move(call->args), std::move(answer));
}

Status GtkShell::add_tray(const TraySpec& spec) {
    // The tray needs the default icon; without it no tray is made.
    if (!context_.default_icon) return fail("asset not found: default window icon");
    // The tray's handlers call back into this shell, which owns tray_.
    tray_ = std::make_unique<DesktopTray>(
        spec, icon_pixbuf(*context_.default_icon).get(),
        DesktopTray::Handlers{[this](TrayEvent event) { tray_event(event); },
                              [this](std::string_view id) { menu_chosen(id); }, [this] { tray_lost(); }});
    return {};
}

bool GtkShell::tray_visible() const { return tray_ && tray_->host_present(); }

void GtkShell::wait_for_tray_host(std::chrono::seconds grace, std::function<void()> no_host) {
    // Without a tray no host can come, so no_host runs at once.
    if (!tray_) return no_host();
    tray_->wait_for_host(grace, std::move(no_host));
}

void GtkShell::menu_chosen(std::string_view id) {
    if (hooks_.menu_event) hooks_.menu_event(*this, id);
}

void GtkShell::tray_event(TrayEvent event) {
    if (hooks_.tray_event) hooks_.tray_event(*this, event);
}

void GtkShell::tray_lost() {
    if (hooks_.tray_lost) hooks_.tray_lost(*this);
}

// Returns false, letting GTK go on, when the hook is unset or declines the event.
bool GtkShell::window_event(WindowEvent event) { return hooks_.window_event && hooks_.window_event(*this, event); }

void GtkShell::show_requested() {
    if (hooks_.show_requested) hooks_.show_requested(*this);
}

void GtkShell::exit(int code) {
    // The code is stored and the loop quit on the main thread, so exit can be called from any
    // thread.
    run_on_main([this, code] {
        exit_code_ = code;
        gtk_main_quit();
    });
}

void GtkShell::manage(std::shared_ptr<AppState> state) {
    // state_ is shared with other threads, so both the setter and the getter take state_mutex_.
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}

std::shared_ptr<AppState> GtkShell::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

// Built afresh from the current user folders on each call.
AutostartEntry GtkShell::autostart() const { return user_autostart_entry(user_folders()); }

Status GtkShell::show() {
    // Showing cancels a pending idle-memory timer.
    if (idle_timer_) g_source_remove(std::exchange(idle_timer_, 0));
    // A start hidden in the tray spares the web view and its processes until the window is
    // first wanted.
    if (!view_) create_web_view();
    gtk_widget_show(window_);
    return {};
}

Status GtkShell::hide() {
    gtk_widget_hide(window_);
    // Started only when none is pending, so repeated hides do not stack timers.
    if (!idle_timer_) idle_timer_ = g_timeout_add_seconds(kIdleSeconds, on_idle_timer, this);
    return {};
}

Status GtkShell::minimize() {
    gtk_window_iconify(GTK_WINDOW(window_));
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

bool GtkShell::visible() const { return gtk_widget_get_visible(window_); }

Status GtkShell::window(WindowOp op) {
    switch (op) {
        case WindowOp::Show: return show();
        case WindowOp::Hide: return hide();
        case WindowOp::Minimize: return minimize();
        // Close goes through delete-event, so the window_event hook can still keep the window
        // open.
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
    // Only the exact text "OkCancel" adds a cancel button and a question icon; any other value
    // gives a single OK button.
    const bool ask = buttons == "OkCancel";
    auto* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
    // The page is Chinese whatever the desktop's language; so are its dialogs' buttons.
    if (ask) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // An empty title falls back to the main window's title.
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? std::string(manifest::kMainWindow.title).c_str() : title.c_str());
    on_response(dialog, [done = std::move(done)](GtkDialog*, gint response) {
        // Any response but OK, including closing the dialog, is reported as "Cancel".
        done(response == GTK_RESPONSE_OK ? "Ok" : "Cancel");
    });
    gtk_widget_show(dialog);
}

void GtkShell::run_file_dialog(GtkWidget* dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
    on_response(dialog, [done = std::move(done)](GtkDialog* d, gint response) {
        // Only Accept counts; Cancel or closing the dialog gives nullopt.
        if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
        done(chosen_files(GTK_FILE_CHOOSER(d)));
    });
    // Fitted before it is shown, so the first size already keeps within the limits.
    fit_to_work_area(GTK_WINDOW(dialog));
    gtk_widget_show(dialog);
}

void GtkShell::save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) {
    auto* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                               "取消", GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::filesystem::path suggested(request.default_path);
    if (const auto folder = save_folder(suggested)) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    // Only the suggested name fills the name field: "reports/a.csv" gives "a.csv", while its
    // folder went to save_folder.
    if (!suggested.filename().empty()) gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
    add_filters(chooser, request.filters);
    run_file_dialog(dialog, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
        // An accepted save with no file gives nullopt, otherwise the first path.
        done(paths && !paths->empty() ? std::optional<std::string>(paths->front()) : std::nullopt);
    });
}

void GtkShell::open(OpenDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) {
    const auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(window_), action, "取消",
                                               GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    // default_path is taken as the folder the chooser opens in.
    if (!request.default_path.empty()) gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    add_filters(chooser, request.filters);
    run_file_dialog(dialog, std::move(done));
}

Status GtkShell::restart() {
    const auto exe = executable_path();
    if (!exe) return fail("cannot find the program's executable");
    // The same process image starts anew: the instance lock and socket close on exec, so the new
    // start holds them again.
    std::vector<char*> argv;
    // argv points into the buffers of arguments_, which stay alive because execv either replaces
    // the process or returns here.
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(exe->c_str(), argv.data());
    // execv returns only on failure, with errno holding the reason.
    return fail(os_error_text(std::error_code(errno, std::generic_category())));
}

Status GtkShell::open_url(const std::string& url) { return open_with_default(url); }
Status GtkShell::reveal(const std::filesystem::path& item) { return reveal_in_file_manager(item); }
Status GtkShell::notify(const std::string& title, const std::string& body) { return show_notification(title, body); }

}  // namespace tarvelin
