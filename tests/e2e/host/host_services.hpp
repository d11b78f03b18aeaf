#pragma once
// What the test host puts where the desktop would be: dialogs whose answers the browser test
// sets and reads back, and an application handle whose events go to the page's event streams
// while notifications and openers succeed without touching the desktop.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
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

}  // namespace tarvelin::e2e
