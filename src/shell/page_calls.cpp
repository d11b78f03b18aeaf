#include "shell/page_calls.hpp"

#include <fmt/format.h>

namespace tarvelin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The argument errors in the same words as the command table's.
Error missing_key(std::string_view command, std::string_view key) {
    return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                            command, key));
}

Result<std::string> text_arg(const json& args, std::string_view command, const char* key) {
    auto found = args.find(key);
    if (found == args.end()) return missing_key(command, key);
    if (!found->is_string())
        return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key, command,
                                found->type_name()));
    return found->get<std::string>();
}

std::string optional_text(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

SaveDialogRequest save_request(const json& args) {
    SaveDialogRequest request;
    auto options = args.find("options");
    if (options == args.end() || !options->is_object()) return request;
    request.title = optional_text(*options, "title");
    request.default_path = optional_text(*options, "defaultPath");
    if (auto filters = options->find("filters"); filters != options->end() && filters->is_array()) {
        for (const auto& filter : *filters) {
            if (!filter.is_object()) continue;
            FileFilter entry{optional_text(filter, "name"), {}};
            if (auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array())
                for (const auto& e : *ext)
                    if (e.is_string()) entry.extensions.push_back(e.get<std::string>());
            request.filters.push_back(std::move(entry));
        }
    }
    return request;
}

Result<ordered_json> status_to_null(const Status& status) {
    if (!status) return Error{status.error()};
    return ordered_json(nullptr);
}

}  // namespace

std::string reply_text(const Result<ordered_json>& result) {
    ordered_json wire = ordered_json::object();
    if (result)
        wire["ok"] = *result;
    else
        wire["err"] = result.error();
    return wire.dump();
}

std::uint64_t EventListeners::listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    ids_.emplace(event, id);
    return id;
}

void EventListeners::unlisten(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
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
    if (auto admitted = admit_call(table_, command, origin); !admitted) return reply(Error{admitted.error()});
    if (!args.is_object()) args = json::object();
    if (command.starts_with(kServicePrefix)) return call_service(command, args, std::move(reply));
    auto answer = reply;
    if (!own_ || !own_(command, std::move(args), std::move(reply))) answer(fail(not_found_text(command)));
}

void PageCalls::call_service(const std::string& command, const json& args, Reply reply) {
    const std::string_view name = std::string_view(command).substr(kServicePrefix.size());
    if (name == "event|listen") {
        auto event = text_arg(args, name, "event");
        if (!event) return reply(Error{event.error()});
        return reply(ordered_json(listeners_.listen(*event)));
    }
    if (name == "event|unlisten") {
        auto event = text_arg(args, name, "event");
        if (!event) return reply(Error{event.error()});
        auto id = args.find("eventId");
        if (id == args.end() || !id->is_number_unsigned()) return reply(missing_key(name, "eventId"));
        listeners_.unlisten(*event, id->get<std::uint64_t>());
        return reply(ordered_json(nullptr));
    }
    if (name == "dialog|message") {
        auto text = text_arg(args, name, "message");
        if (!text) return reply(Error{text.error()});
        auto buttons = optional_text(args, "buttons");
        desktop_.message(*text, optional_text(args, "title"), buttons == "OkCancel" ? buttons : "Ok",
                         [reply](std::string answer) { reply(ordered_json(std::move(answer))); });
        return;
    }
    if (name == "dialog|save") {
        desktop_.save(save_request(args), [reply](std::optional<std::string> path) {
            reply(path ? ordered_json(std::move(*path)) : ordered_json(nullptr));
        });
        return;
    }
    if (name == "autostart|is_enabled") {
        auto enabled = autostart_is_enabled(autostart_);
        return reply(enabled ? Result<ordered_json>(ordered_json(*enabled)) : Result<ordered_json>(Error{enabled.error()}));
    }
    if (name == "autostart|enable") return reply(status_to_null(autostart_enable(autostart_)));
    if (name == "autostart|disable") return reply(status_to_null(autostart_disable(autostart_)));
    if (name == "opener|open_url") {
        auto url = text_arg(args, name, "url");
        if (!url) return reply(Error{url.error()});
        if (!opener_url_allowed(table_, *url)) return reply(fail(fmt::format("Not allowed to open url {}", *url)));
        return reply(status_to_null(desktop_.open_url(*url)));
    }
    if (name == "process|exit") {
        auto code = args.find("code");
        desktop_.exit(code != args.end() && code->is_number_integer() ? code->get<int>() : 0);
        return reply(ordered_json(nullptr));
    }
    // Granted to the page but not offered by this shell.
    reply(fail(not_found_text(command)));
}

}  // namespace tarvelin
