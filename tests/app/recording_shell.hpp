#pragma once
// A shell without a desktop: records the window operations, the tray and the end of the
// application, and keeps the registered state. Its scheduled-task tool keeps units and entries in the
// test's folder (systemctl is only recorded), and its power calls only record.
#include <string>
#include <vector>

#include "shell/app_shell.hpp"
#include "support/recording_app.hpp"
#include "support/recording_power.hpp"

namespace tarvelin::testing {

class RecordingShell final : public AppShell, public MainWindow {
public:
    explicit RecordingShell(std::filesystem::path folder)
        : folder_(std::move(folder)),
          machine_{[this](const std::vector<std::string>& a) {
                       return run_schtasks(TaskScheduler{config_dir(), [this](const auto& args) { systemctl.push_back(args); }},
                                           a);
                   },
                   std::make_shared<RecordingPower>()} {}

    std::filesystem::path config_dir() const { return folder_ / "config"; }

    std::vector<std::string> ops;  // "show", "hide", "minimize", "unminimize", "focus", "tray", "wait 10", "exit 0"
    std::vector<std::string> args{"tarvelin"};
    bool icon = true;
    bool window = true;
    bool tray_host = true;
    bool shown = false;  // the window, as show and hide left it
    std::vector<std::vector<std::string>> systemctl;
    std::vector<TrayItem> tray_menu;
    std::function<void()> no_tray_host;  // the last wait for a tray host, to be ended by the test
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

    MainWindow* main_window() override { return window ? this : nullptr; }
    bool has_default_icon() const override { return icon; }
    Status add_tray(const TraySpec& spec) override {
        ops.push_back("tray " + std::string(spec.id) + " " + std::string(spec.tooltip));
        tray_menu.assign(spec.menu.begin(), spec.menu.end());
        return {};
    }
    bool tray_visible() const override { return tray_host; }
    void wait_for_tray_host(std::chrono::seconds grace, std::function<void()> no_host) override {
        ops.push_back("wait " + std::to_string(grace.count()));
        no_tray_host = std::move(no_host);
    }
    void exit(int code) override { ops.push_back("exit " + std::to_string(code)); }
    void manage(std::shared_ptr<AppState> s) override { state_ = std::move(s); }
    std::shared_ptr<AppState> state() const override { return state_; }
    std::shared_ptr<AppHandle> handle() override { return app; }
    Runtime& runtime() override { return runtime_; }
    AutostartEntry autostart() const override { return {folder_ / "autostart", "/opt/tarvelin/tarvelin"}; }
    std::filesystem::path data_dir() const override { return folder_ / "data"; }
    std::vector<std::string> arguments() const override { return args; }
    const MachineServices& machine() const override { return machine_; }

    Status show() override {
        shown = true;
        return record("show");
    }
    Status hide() override {
        shown = false;
        return record("hide");
    }
    Status minimize() override { return record("minimize"); }
    Status unminimize() override { return record("unminimize"); }
    Status set_focus() override { return record("focus"); }
    bool visible() const override { return shown; }

private:
    Status record(const char* op) {
        ops.push_back(op);
        return fail("window operations may fail; callers go on");
    }

    std::filesystem::path folder_;
    MachineServices machine_;
    std::shared_ptr<AppState> state_;
    Runtime runtime_{1, 1};
};

}  // namespace tarvelin::testing
