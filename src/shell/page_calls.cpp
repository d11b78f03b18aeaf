/*
 * Carries out the page's calls. PageCalls::call first admits the command against the permission
 * table, then sends names with the service prefix to call_service and all others to the own_
 * callback. call_service finds the rest of the name in kServices, whose functions check their
 * arguments through lookup, text_arg and options_arg, ask PageDesktop, and answer through a
 * ServiceReply, at once or from the desktop's callback. reply_text turns a result into {"ok":
 * value} or {"err": text}, and EventListeners keeps the ids handed out per event name.
 */
#include "shell/page_calls.hpp"

#include <fmt/format.h>

namespace tarvelin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The argument errors in the same words as the command table's.
Error invalid(std::string_view command, std::string_view key, std::string_view reason) {
    // For key value of dialog|message with reason r this reads: invalid args `value` for command
    // `dialog|message`: r.
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The value under `key`, or none when absent; a payload that is no object fails every key.
Result<const json*> lookup(const json& args, std::string_view command, std::string_view key) {
    if (!args.is_object())
        return invalid(command, key,
                       fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                   command, key));
    auto found = args.find(key);
    // A found key gives a pointer into args; an absent one gives a null pointer, which is success
    // and not an error.
    return found == args.end() ? nullptr : &*found;
}

Result<std::string> text_arg(const json& args, std::string_view command, std::string_view key) {
    auto found = lookup(args, command, key);
    if (!found) return Error{found.error()};
    // Three failures are told apart: a payload that is no object, a missing key, and a wrong type,
    // which reads for example "invalid type: number, expected a string".
    if (!*found) return invalid(command, key, fmt::format("command {} missing required key {}", command, key));
    if (!(*found)->is_string())
        return invalid(command, key, fmt::format("invalid type: {}, expected a string", (*found)->type_name()));
    return (*found)->get<std::string>();
}

std::string optional_text(const json& object, const char* key) {
    auto found = object.find(key);
    // A key that is absent or not a string gives empty text and no error; find on a payload that
    // is no object also returns end().
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool optional_flag(const json& object, const char* key) {
    auto found = object.find(key);
    // Only a JSON true counts: the string "true" and the number 1 both read as false.
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The dialogs' and the notification's "options" object; absent or of another kind: empty.
Result<json> options_arg(const json& args, std::string_view command) {
    auto found = lookup(args, command, "options");
    if (!found) return Error{found.error()};
    // Only a payload that is no object fails; an options value that is absent or no object leaves
    // every option at its default.
    return *found && (*found)->is_object() ? **found : json::object();
}

// Entries that are not objects are skipped, and so are extensions that are not strings:
// [{"name":"Images","extensions":["png",3]},"x"] gives one filter Images with png alone. A filter
// without a name or extensions is kept with empty ones.
std::vector<FileFilter> filters_of(const json& options) {
    std::vector<FileFilter> out;
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return out;
    for (const auto& filter : *filters) {
        if (!filter.is_object()) continue;
        FileFilter entry{optional_text(filter, "name"), {}};
        if (auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array())
            for (const auto& e : *ext)
                if (e.is_string()) entry.extensions.push_back(e.get<std::string>());
        out.push_back(std::move(entry));
    }
    return out;
}

Result<ordered_json> status_to_null(const Status& status) {
    if (!status) return Error{status.error()};
    return ordered_json(nullptr);
}

// Built afresh for each call in call_service and gone when it returns, so services that answer
// later capture only their reply, never these references.
struct Services {
    const PermissionTable& table;
    const AutostartEntry& autostart;
    PageDesktop& desktop;
    EventListeners& listeners;
};

// A service answers a value or an error; the value goes on to the page's reply.
using ServiceReply = std::function<void(Result<ordered_json>)>;
using Service = void (*)(Services& s, std::string_view name, const json& args, ServiceReply reply);

// The window commands address a window by label; the page's own window is the only one.
Status main_window_label(const json& args, std::string_view name) {
    auto label = lookup(args, name, "label");
    if (!label) return Error{label.error()};
    // An absent label means the main window; any other value, a different name or a number alike,
    // fails.
    if (*label && !(**label == "main")) return fail("window not found");
    return {};
}

// One instantiation per WindowOp listed in kServices, each checking the label before acting on the
// window.
template <WindowOp op>
void window_op(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    if (auto label = main_window_label(args, name); !label) return reply(Error{label.error()});
    reply(status_to_null(s.desktop.window(op)));
}

void set_window_title(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    // The label is checked before the value, so a wrong label is reported even when the value is
    // missing too.
    if (auto label = main_window_label(args, name); !label) return reply(Error{label.error()});
    auto value = text_arg(args, name, "value");
    if (!value) return reply(Error{value.error()});
    reply(status_to_null(s.desktop.set_title(*value)));
}

void listen_event(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto event = text_arg(args, name, "event");
    if (!event) return reply(Error{event.error()});
    // Answers the new id, which unlisten later expects as eventId.
    reply(ordered_json(s.listeners.listen(*event)));
}

void unlisten_event(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto event = text_arg(args, name, "event");
    if (!event) return reply(Error{event.error()});
    auto id = args.find("eventId");
    // args is known to be an object here because text_arg succeeded. Only a non-negative integer
    // passes, so -1 or 2.5 get the missing-key message, and an id that is not listed is still
    // answered with null.
    if (id == args.end() || !id->is_number_unsigned())
        return reply(invalid(name, "eventId", fmt::format("command {} missing required key eventId", name)));
    s.listeners.unlisten(*event, id->get<std::uint64_t>());
    reply(ordered_json(nullptr));
}

void message_box(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto text = text_arg(args, name, "message");
    if (!text) return reply(Error{text.error()});
    auto buttons = optional_text(args, "buttons");
    // Any buttons other than OkCancel, including none, become Ok; the answer text goes to the page
    // once the box is closed.
    s.desktop.message(*text, optional_text(args, "title"), buttons == "OkCancel" ? buttons : "Ok",
                      [reply](std::string answer) { reply(ordered_json(std::move(answer))); });
}

void save_dialog(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto options = options_arg(args, name);
    if (!options) return reply(Error{options.error()});
    SaveDialogRequest request{optional_text(*options, "title"), optional_text(*options, "defaultPath"),
                              filters_of(*options)};
    s.desktop.save(std::move(request), [reply](std::optional<std::string> path) {
        // A dialog closed without a path answers null.
        reply(path ? ordered_json(std::move(*path)) : ordered_json(nullptr));
    });
}

void open_dialog(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto options = options_arg(args, name);
    if (!options) return reply(Error{options.error()});
    OpenDialogRequest request{optional_text(*options, "title"), optional_text(*options, "defaultPath"),
                              filters_of(*options), optional_flag(*options, "directory"),
                              optional_flag(*options, "multiple")};
    // Read before the request is moved, so the callback can choose between an array and the first
    // path alone; no paths or an empty list answer null.
    const bool multiple = request.multiple;
    s.desktop.open(std::move(request), [reply, multiple](std::optional<std::vector<std::string>> paths) {
        if (!paths || paths->empty()) return reply(ordered_json(nullptr));
        reply(multiple ? ordered_json(std::move(*paths)) : ordered_json(std::move(paths->front())));
    });
}

void autostart_is_enabled_call(Services& s, std::string_view, const json&, ServiceReply reply) {
    auto enabled = autostart_is_enabled(s.autostart);
    reply(enabled ? Result<ordered_json>(ordered_json(*enabled)) : Result<ordered_json>(Error{enabled.error()}));
}
void autostart_enable_call(Services& s, std::string_view, const json&, ServiceReply reply) {
    reply(status_to_null(autostart_enable(s.autostart)));
}
void autostart_disable_call(Services& s, std::string_view, const json&, ServiceReply reply) {
    reply(status_to_null(autostart_disable(s.autostart)));
}

void open_url_call(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto url = text_arg(args, name, "url");
    if (!url) return reply(Error{url.error()});
    if (!opener_url_allowed(s.table, *url)) return reply(fail(fmt::format("Not allowed to open url {}", *url)));
    reply(status_to_null(s.desktop.open_url(*url)));
}

void reveal_item(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto path = text_arg(args, name, "path");
    if (!path) return reply(Error{path.error()});
    std::error_code ec;
    const auto item = std::filesystem::absolute(*path, ec);
    // Made absolute against the current directory; when that fails, the path goes to the desktop
    // as given.
    reply(status_to_null(s.desktop.reveal(ec ? std::filesystem::path(*path) : item)));
}

void exit_app(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto code = lookup(args, name, "code");
    if (!code) return reply(Error{code.error()});
    // A missing or non-integer code exits with 0, and the reply is sent after the exit has been
    // asked for.
    s.desktop.exit(*code && (*code)->is_number_integer() ? (*code)->get<int>() : 0);
    reply(ordered_json(nullptr));
}

void restart_app(Services& s, std::string_view, const json&, ServiceReply reply) {
    // Answered only when the new start could not be made.
    reply(status_to_null(s.desktop.restart()));
}

void show_notification(Services& s, std::string_view name, const json& args, ServiceReply reply) {
    auto options = options_arg(args, name);
    if (!options) return reply(Error{options.error()});
    // A missing title or body is sent as empty text.
    reply(status_to_null(s.desktop.notify(optional_text(*options, "title"), optional_text(*options, "body"))));
}

// The desktop shows notifications without asking.
void permission_granted(Services&, std::string_view, const json&, ServiceReply reply) { reply(ordered_json(true)); }
void request_permission(Services&, std::string_view, const json&, ServiceReply reply) { reply(ordered_json("granted")); }

// The service commands this shell carries out, by name without the prefix.
const std::pair<std::string_view, Service> kServices[] = {
    {"event|listen", listen_event},
    {"event|unlisten", unlisten_event},
    {"dialog|message", message_box},
    {"dialog|save", save_dialog},
    {"dialog|open", open_dialog},
    {"autostart|is_enabled", autostart_is_enabled_call},
    {"autostart|enable", autostart_enable_call},
    {"autostart|disable", autostart_disable_call},
    {"opener|open_url", open_url_call},
    {"opener|reveal_item_in_dir", reveal_item},
    {"process|exit", exit_app},
    {"process|restart", restart_app},
    {"window|show", window_op<WindowOp::Show>},
    {"window|hide", window_op<WindowOp::Hide>},
    {"window|minimize", window_op<WindowOp::Minimize>},
    {"window|close", window_op<WindowOp::Close>},
    {"window|set_focus", window_op<WindowOp::SetFocus>},
    {"window|set_title", set_window_title},
    {"notification|notify", show_notification},
    {"notification|is_permission_granted", permission_granted},
    {"notification|request_permission", request_permission},
};

}  // namespace

std::string reply_text(Result<JsonAnswer> result) {
    // An error becomes {"err": message}, and a value text such as [1,2] becomes {"ok":[1,2]}.
    if (!result) return ordered_json{{"err", result.error()}}.dump();
    // Around the value's own text, in its own buffer: the growth of a written text almost always
    // leaves it the few bytes to spare, so a long answer is not copied into a new one.
    std::string text = std::move(*result).text();
    text.insert(0, "{\"ok\":");
    text += '}';
    return text;
}

std::uint64_t EventListeners::listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    // Ids come from one counter shared by all events, so no id is handed out twice by one
    // instance, and one event can hold many ids.
    auto id = next_id_++;
    ids_.emplace(event, id);
    return id;
}

void EventListeners::unlisten(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Removes at most the one pair of this event and this id; the same id under another event, or
    // an unknown id, is left alone.
    auto [first, last] = ids_.equal_range(event);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            ids_.erase(it);
            return;
        }
    }
}

bool EventListeners::listened(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return ids_.find(event) != ids_.end();
}

void PageCalls::call(const CallOrigin& origin, const std::string& command, json args, Reply reply) {
    // Admission comes first, so service commands also need the table's grant before their
    // arguments are read.
    if (auto admitted = admit_call(table_, command, origin); !admitted) return reply(Error{admitted.error()});
    if (command.starts_with(kServicePrefix)) return call_service(command, args, std::move(reply));
    // A copy of reply stays here because the original is moved into own_, which returns false for
    // a command it does not know; an empty own_ is treated the same way.
    auto answer = reply;
    if (!own_ || !own_(command, std::move(args), std::move(reply))) answer(fail(not_found_text(command)));
}

void PageCalls::call_service(const std::string& command, const json& args, Reply reply) {
    const std::string_view name = std::string_view(command).substr(kServicePrefix.size());
    Services services{table_, autostart_, desktop_, listeners_};
    // Wraps a service's value as a JsonAnswer and passes an error on unchanged.
    auto answer = [reply](Result<ordered_json> result) {
        reply(result ? Result<JsonAnswer>(JsonAnswer(std::move(*result))) : Result<JsonAnswer>(Error{result.error()}));
    };
    // A linear search in which the first match wins, with the name compared without the prefix, as
    // in "window|show".
    for (const auto& [service_name, service] : kServices)
        if (service_name == name) return service(services, name, args, answer);
    // Granted to the page but not offered by this shell.
    reply(fail(not_found_text(command)));
}

}  // namespace tarvelin
