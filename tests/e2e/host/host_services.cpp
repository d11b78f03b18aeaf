/*
 * Stands in for the desktop in the test host. ScriptedDialogs answers messages and save dialogs
 * from answers set through set_answers, and logs each message, save request and opened URL under
 * one mutex for record to return. EventStreams holds the page's open event-stream sockets, and
 * HostAppHandle forwards an emitted event to them only when a listener for it is registered.
 */
#include "host_services.hpp"

#include "loopback_http.hpp"

namespace tarvelin::e2e {

using nlohmann::json;

// A "confirm" value is taken only when it is a string. A present "savePath" that is not a string,
// such as null, clears the path.
void ScriptedDialogs::set_answers(const json& answers) {
    std::lock_guard lock(mutex_);
    if (auto confirm = answers.find("confirm"); confirm != answers.end() && confirm->is_string())
        confirm_ = confirm->get<std::string>();
    if (auto path = answers.find("savePath"); path != answers.end())
        save_path_ = path->is_string() ? std::optional(path->get<std::string>()) : std::nullopt;
}

json ScriptedDialogs::record() const {
    std::lock_guard lock(mutex_);
    return {{"messages", messages_}, {"saves", saves_}, {"opened", opened_}};
}

// Only "OkCancel" gets the scripted confirm answer; any other buttons value is answered "Ok". done
// runs after the lock is released, so a callback that calls set_answers or record does not lock
// the same mutex again.
void ScriptedDialogs::message(std::string text, std::string title, std::string buttons,
                              std::function<void(std::string)> done) {
    std::string answer;
    {
        std::lock_guard lock(mutex_);
        messages_.push_back({{"text", text}, {"title", title}, {"buttons", buttons}});
        answer = buttons == "OkCancel" ? confirm_ : "Ok";
    }
    done(std::move(answer));
}

// With no savePath set, the answer is nullopt.
void ScriptedDialogs::save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> answer;
    {
        std::lock_guard lock(mutex_);
        json filters = json::array();
        for (const auto& filter : request.filters) filters.push_back({{"name", filter.name}, {"extensions", filter.extensions}});
        saves_.push_back({{"title", request.title}, {"defaultPath", request.default_path}, {"filters", filters}});
        answer = save_path_;
    }
    done(std::move(answer));
}

void ScriptedDialogs::exit(int) {}

void ScriptedDialogs::open(OpenDialogRequest, std::function<void(std::optional<std::vector<std::string>>)> done) {
    done(std::nullopt);
}
Status ScriptedDialogs::window(WindowOp) { return fail("the test host has no window"); }
Status ScriptedDialogs::set_title(const std::string&) { return fail("the test host has no window"); }
Status ScriptedDialogs::restart() { return fail("the test host does not restart"); }
Status ScriptedDialogs::reveal(const std::filesystem::path&) { return {}; }
Status ScriptedDialogs::notify(const std::string&, const std::string&) { return {}; }

Status ScriptedDialogs::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

void EventStreams::attach(int fd) {
    {
        // Once the browser has the head, no event may miss the stream; none may come before it.
        std::lock_guard lock(mutex_);
        send_stream_head(fd, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}});
        fds_.insert(fd);
    }
    // The lock is released while waiting, so broadcasts and other attaches go on. After close the
    // fd is erased, so no later event is sent to it.
    wait_closed(fd);
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
}

// Each event is one data frame with a null payload, for example {"event":"x","payload":null} for
// "x". The sends happen under the lock, so none of them interleaves with a stream head or reaches
// an fd being erased.
void EventStreams::broadcast(std::string_view event) {
    const auto data = "data: " + json{{"event", event}, {"payload", nullptr}}.dump() + "\n\n";
    std::lock_guard lock(mutex_);
    for (int fd : fds_) send_all(fd, data);
}

// An event that no listener is registered for is dropped, and success is returned either way.
Status HostAppHandle::emit(std::string_view event) {
    if (listeners_.listened(event)) streams_.broadcast(event);
    return {};
}

Status HostAppHandle::notify(const std::string&, const std::string&) { return {}; }
Status HostAppHandle::open(const std::string&) { return {}; }
Status HostAppHandle::reveal(const std::filesystem::path&) { return {}; }

}  // namespace tarvelin::e2e
