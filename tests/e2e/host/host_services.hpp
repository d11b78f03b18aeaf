#pragma once
// What the test host puts where the desktop would be: dialogs whose answers the browser test
// sets and reads back, an application handle whose events go to the page's event streams
// while notifications and openers succeed without touching the desktop, and a shell without a
// window or tray icon through which the browser test chooses the tray menu's items.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/app_shell.hpp"
#include "shell/page_calls.hpp"

namespace tarvelin::e2e {

class ScriptedDialogs final : public PageDesktop {
public:
    // {"confirm": "Ok" | "Cancel", "savePath": text | null}; absent keys keep their answer.
    void set_answers(const nlohmann::json& answers);
    // {"messages": [{text, title, buttons}], "saves": [{title, defaultPath, filters}], "opened": [url]}
    nlohmann::json record() const;

    void message(std::string text, std::string title, std::string buttons,
                 std::function<void(std::string)> done) override;
    void save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override;
    void exit(int code) override;
    Status open_url(const std::string& url) override;
    // The host has no window, file chooser or process of its own to offer.
    void open(OpenDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) override;
    Status window(WindowOp op) override;
    Status set_title(const std::string& title) override;
    Status restart() override;
    Status reveal(const std::filesystem::path& item) override;
    Status notify(const std::string& title, const std::string& body) override;

private:
    mutable std::mutex mutex_;
    std::string confirm_ = "Ok";
    std::optional<std::string> save_path_;
    nlohmann::json messages_ = nlohmann::json::array();
    nlohmann::json saves_ = nlohmann::json::array();
    nlohmann::json opened_ = nlohmann::json::array();
};

// The open server-sent-event connections of the page.
class EventStreams {
public:
    // Holds the connection open, as an event stream, until the browser closes it.
    void attach(int fd);
    void broadcast(std::string_view event);

private:
    std::mutex mutex_;
    std::set<int> fds_;
};

class HostAppHandle final : public AppHandle {
public:
    HostAppHandle(EventStreams& streams, const EventListeners& listeners) : streams_(streams), listeners_(listeners) {}

    Status emit(std::string_view event) override;
    Status notify(const std::string& title, const std::string& body) override;
    Status open(const std::string& target) override;
    Status reveal(const std::filesystem::path& item) override;

private:
    EventStreams& streams_;
    const EventListeners& listeners_;
};

// The tray menu's handlers run against it as against the desktop's shell: they reach the same
// state and send their events to the page. It has no window, and quitting is the test's to do.
class HostShell final : public AppShell {
public:
    HostShell(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, Runtime& runtime,
              AutostartEntry autostart, std::filesystem::path data_dir, MachineServices machine)
        : state_(std::move(state)),
          handle_(std::move(handle)),
          runtime_(runtime),
          autostart_(std::move(autostart)),
          data_dir_(std::move(data_dir)),
          machine_(std::move(machine)) {}

    MainWindow* main_window() override { return nullptr; }
    bool has_default_icon() const override { return false; }
    Status add_tray(const TraySpec&) override { return fail("the test host has no tray"); }
    bool tray_visible() const override { return false; }
    void wait_for_tray_host(std::chrono::seconds, std::function<void()>) override {}
    void exit(int) override {}
    void manage(std::shared_ptr<AppState> state) override { state_ = std::move(state); }
    std::shared_ptr<AppState> state() const override { return state_; }
    std::shared_ptr<AppHandle> handle() override { return handle_; }
    Runtime& runtime() override { return runtime_; }
    AutostartEntry autostart() const override { return autostart_; }
    std::filesystem::path data_dir() const override { return data_dir_; }
    std::vector<std::string> arguments() const override { return {}; }
    const MachineServices& machine() const override { return machine_; }

private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<AppHandle> handle_;
    Runtime& runtime_;
    AutostartEntry autostart_;
    std::filesystem::path data_dir_;
    MachineServices machine_;
};

}  // namespace tarvelin::e2e
