#include "commands/reply_json.hpp"

#include "actions/action_summary.hpp"
#include "config/settings_json.hpp"
#include "model/json_writer.hpp"
#include "model/task_json.hpp"
#include "trigger/trigger_summary.hpp"

namespace tarvelin {
namespace {

void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += ',';
    json::append_key(out, key);
    json::append_string(out, value);
}

}  // namespace

// The model's writers fix the key order and number forms, and write strings as a compact dump does.
JsonAnswer task_reply(const Task& task) { return JsonAnswer::written(task_serialize(task)); }

JsonAnswer settings_reply(const Settings& settings) { return JsonAnswer::written(settings_serialize(settings)); }

JsonAnswer task_list_reply(const std::vector<ListedTask>& rows) {
    std::string out = "[";
    out.reserve(rows.size() * 1024);  // a task's row is rarely longer: the text grows without copies
    for (const auto& [task, type] : rows) {
        if (out.size() > 1) out += ',';
        out += task_serialize(task);
        out.pop_back();  // the task's closing brace: three more keys follow
        append_member(out, "kind", type);
        append_member(out, "triggerSummary", describe_trigger(task.trigger));
        append_member(out, "actionSummary", describe_action(task.action));
        out += '}';
    }
    out += ']';
    return JsonAnswer::written(std::move(out));
}

}  // namespace tarvelin
