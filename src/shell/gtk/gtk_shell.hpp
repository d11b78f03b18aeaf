#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the hidden window "main" with the page served from
// the embedded assets over the "tarvelin" scheme, the page bridge and its message handler, the
// tray (StatusNotifier or XEmbed, whichever the desktop has; the program also runs without one),
// native dialogs, and the event loop. Everything here runs on the GTK main thread except where
// a function says otherwise.
//
// The web view, its processes and the page are made when the window is first shown; the page then
// lives as long as the window and never leaves it for another address: hiding and showing never
// reload it, so whatever the user left open or typed is there again. A while after the window is
// hidden (or after a start that leaves it hidden) the program gives back the memory it can spare
// without losing it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"
#include "shell/app_manifest.hpp"
#include "shell/app_shell.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/page_calls.hpp"

namespace tarvelin {

class DesktopTray;

// Runs fn on the GTK main thread (at once when called there).
void run_on_main(std::function<void()> fn);

class GtkShell final : public AppShell, public PageDesktop, public MainWindow {
public:
    // What the program does with the page's own commands, the window's and tray's events and a
    // later start's request to show the window; each receives the shell to reach the state.
    struct Hooks {
        std::function<bool(GtkShell&, std::string, nlohmann::json, Reply)> own_commands;
        std::function<bool(GtkShell&, WindowEvent)> window_event;  // true cancels the event
        std::function<void(GtkShell&, std::string_view)> menu_event;
        std::function<void(GtkShell&)> show_requested;
        std::function<void(GtkShell&, TrayEvent)> tray_event;
        std::function<void(GtkShell&)> tray_lost;  // no tray host shows the icon any more
    };

    // How long the window stays hidden before the idle memory goes (a quick hide and show keeps
    // everything warm).
    static constexpr guint kIdleSeconds = 10;

    GtkShell(AppContext context, std::vector<std::string> arguments, std::filesystem::path data_dir,
             MachineServices machine, Hooks hooks);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates the hidden window "main" and the page's bridge; the web view and its page come when
    // the window is first shown. Fails when the page's message handler cannot be registered.
    Status create_main_window();
    // Each show request that reaches the instance's listening socket goes to the hook.
    void watch_show_requests(int listener);
    // Runs `setup` once the loop is ready, then the loop; answers the exit code.
    int run(std::function<void(GtkShell&)> setup);

    // Evaluates script in the page, once the web view exists (a page not yet loaded drops it).
    void evaluate(const std::string& script);

    // AppShell
    MainWindow* main_window() override { return window_ ? this : nullptr; }
    bool has_default_icon() const override { return context_.default_icon.has_value(); }
    Status add_tray(const TraySpec& spec) override;
    bool tray_visible() const override;
    void wait_for_tray_host(std::chrono::seconds grace, std::function<void()> no_host) override;
    void exit(int code) override;
    void manage(std::shared_ptr<AppState> state) override;
    std::shared_ptr<AppState> state() const override;
    std::shared_ptr<AppHandle> handle() override { return handle_; }
    Runtime& runtime() override { return *runtime_; }
    AutostartEntry autostart() const override;
    std::filesystem::path data_dir() const override { return data_dir_; }
    std::vector<std::string> arguments() const override { return arguments_; }
    const MachineServices& machine() const override { return machine_; }

    // MainWindow
    Status show() override;
    Status hide() override;
    Status minimize() override;
    Status unminimize() override;
    Status set_focus() override;
    bool visible() const override;

    // PageDesktop
    void message(std::string text, std::string title, std::string buttons,
                 std::function<void(std::string)> done) override;
    void save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override;
    void open(OpenDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) override;
    Status window(WindowOp op) override;
    Status set_title(const std::string& title) override;
    Status restart() override;
    Status open_url(const std::string& url) override;
    Status reveal(const std::filesystem::path& item) override;
    Status notify(const std::string& title, const std::string& body) override;

    // Called by the GTK callbacks.
    void serve_request(WebKitURISchemeRequest* request);
    void receive_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void menu_chosen(std::string_view id);
    void tray_event(TrayEvent event);
    void tray_lost();
    bool window_event(WindowEvent event);
    void show_requested();

private:
    Status create_page_bridge();
    void create_web_view();
    static gboolean on_idle_timer(gpointer shell);
    static void run_file_dialog(GtkWidget* dialog,
                                std::function<void(std::optional<std::vector<std::string>>)> done);

    AppContext context_;
    std::vector<std::string> arguments_;
    std::filesystem::path data_dir_;
    MachineServices machine_;
    Hooks hooks_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<AppHandle> handle_;
    PageCalls calls_;
    const std::string page_prefix_ = std::string(manifest::kScheme) + "://localhost/";

    GtkWidget* window_ = nullptr;
    ObjectPtr<WebKitUserContentManager> content_;
    WebKitWebView* view_ = nullptr;  // owned by the window
    guint idle_timer_ = 0;

    std::unique_ptr<DesktopTray> tray_;

    mutable std::mutex state_mutex_;
    std::shared_ptr<AppState> state_;
    int exit_code_ = 0;
};

}  // namespace tarvelin
