#pragma once
// Calls from the page: the admission check, the shell's service commands the page may use, and
// the hand-over of the program's own commands to the command table.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_answer.hpp"
#include "shell/autostart.hpp"
#include "shell/permissions.hpp"
#include "util/result.hpp"

namespace tarvelin {

// One answer per call: the JSON value (its key order kept), or the error text the page's promise
// rejects with.
using Reply = std::function<void(Result<JsonAnswer>)>;
// The answer as the page's bridge reads it: {"ok": value} or {"err": text}. A value's text is taken
// over, not copied.
std::string reply_text(Result<JsonAnswer> result);

// The command table: false when it does not know the name (nothing is answered then).
using OwnCommands = std::function<bool(std::string name, nlohmann::json args, Reply reply)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct SaveDialogRequest {
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
};

struct OpenDialogRequest {
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
};

enum class WindowOp { Show, Hide, Minimize, Close, SetFocus };

// What only the desktop can do for the page; the dialogs answer once, possibly later, on the
// desktop's thread.
class PageDesktop {
public:
    virtual ~PageDesktop() = default;
    // buttons "Ok" or "OkCancel"; answers "Ok" or "Cancel".
    virtual void message(std::string text, std::string title, std::string buttons,
                         std::function<void(std::string)> done) = 0;
    virtual void save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) = 0;
    // Answers the chosen paths (one unless `multiple`), none when the user cancels.
    virtual void open(OpenDialogRequest request, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    // The window "main": Close asks it to close, as its close button does.
    virtual Status window(WindowOp op) = 0;
    virtual Status set_title(const std::string& title) = 0;
    // Ends the application with the exit code.
    virtual void exit(int code) = 0;
    // Starts the program again in place of this process, with the same arguments.
    virtual Status restart() = 0;
    // Opens an address with the system's default handler.
    virtual Status open_url(const std::string& url) = 0;
    // Shows the item selected in the file manager.
    virtual Status reveal(const std::filesystem::path& item) = 0;
    virtual Status notify(const std::string& title, const std::string& body) = 0;
};

// The page's event listeners, by event name.
class EventListeners {
public:
    std::uint64_t listen(const std::string& event);
    void unlisten(const std::string& event, std::uint64_t id);
    bool listened(std::string_view event) const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::multimap<std::string, std::uint64_t, std::less<>> ids_;
};

class PageCalls {
public:
    PageCalls(PermissionTable table, AutostartEntry autostart, PageDesktop& desktop, OwnCommands own)
        : table_(std::move(table)), autostart_(std::move(autostart)), desktop_(desktop), own_(std::move(own)) {}

    // Admits the call, then runs it in its service or hands it to the command table.
    void call(const CallOrigin& origin, const std::string& command, nlohmann::json args, Reply reply);

    EventListeners& listeners() { return listeners_; }

private:
    void call_service(const std::string& command, const nlohmann::json& args, Reply reply);

    PermissionTable table_;
    AutostartEntry autostart_;
    PageDesktop& desktop_;
    OwnCommands own_;
    EventListeners listeners_;
};

}  // namespace tarvelin
