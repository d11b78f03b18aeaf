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

void append_task_row(std::string& out, const ListedTask& row) {
    if (out.back() != '[') out += ',';
    append_task(out, row.task);
    out.pop_back();  // the task's closing brace: three more keys follow
    append_member(out, "kind", row.type);
    append_member(out, "triggerSummary", describe_trigger(row.task.trigger));
    append_member(out, "actionSummary", describe_action(row.task.action));
    out += '}';
}

}  // namespace tarvelin
