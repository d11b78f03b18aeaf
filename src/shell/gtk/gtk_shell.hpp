#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the hidden window "main" with the page served from
// the embedded assets over the "tarvelin" scheme, the page bridge and its message handler, the
// tray (StatusNotifier through ayatana-appindicator; the program also runs without a tray host),
// native dialogs, and the event loop. Everything here runs on the GTK main thread except where
// a function says otherwise.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_context.hpp"
#include "shell/app_shell.hpp"
#include "shell/page_calls.hpp"

namespace tarvelin {

// Runs fn on the GTK main thread (at once when called there).
void run_on_main(std::function<void()> fn);

class GtkShell final : public AppShell, public DesktopDialogs, public MainWindow {
public:
    // What the program does with the page's own commands and the window's and tray's events;
    // each receives the shell to reach the state.
    struct Hooks {
        std::function<bool(GtkShell&, std::string, nlohmann::json, Reply)> own_commands;
        std::function<bool(GtkShell&, WindowEvent)> window_event;  // true cancels the event
        std::function<void(GtkShell&, std::string_view)> menu_event;
    };

    GtkShell(AppContext context, std::vector<std::string> arguments, std::filesystem::path data_dir, Hooks hooks);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates the hidden window "main" and starts loading the page.
    Status create_main_window();
    // Runs `setup` once the loop is ready, then the loop; answers the exit code.
    int run(std::function<void(GtkShell&)> setup);

    // Evaluates script in the page.
    void evaluate(const std::string& script);

    // AppShell
    MainWindow* main_window() override { return window_ ? this : nullptr; }
    bool has_default_icon() const override { return context_.default_icon.has_value(); }
    Status add_tray(const TraySpec& spec) override;
    void exit(int code) override;
    void manage(std::shared_ptr<AppState> state) override;
    std::shared_ptr<AppState> state() const override;
    std::shared_ptr<AppHandle> handle() override { return handle_; }
    Runtime& runtime() override { return *runtime_; }
    AutostartEntry autostart() const override;
    std::filesystem::path data_dir() const override;
    std::vector<std::string> arguments() const override { return arguments_; }

    // MainWindow
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;

    // DesktopDialogs
    void message(std::string text, std::string title, std::string buttons,
                 std::function<void(std::string)> done) override;
    void save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override;
    Status open_url(const std::string& url) override;

    // Called by the GTK callbacks.
    void serve_request(WebKitURISchemeRequest* request);
    void receive_call(JSCValue* message, WebKitScriptMessageReply* reply);
    void menu_chosen(const std::string& id);
    bool window_event(WindowEvent event);

private:
    AppContext context_;
    std::vector<std::string> arguments_;
    std::filesystem::path data_dir_;
    Hooks hooks_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<AppHandle> handle_;
    PageCalls calls_;

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GObject* indicator_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;

    mutable std::mutex state_mutex_;
    std::shared_ptr<AppState> state_;
    int exit_code_ = 0;
};

}  // namespace tarvelin
