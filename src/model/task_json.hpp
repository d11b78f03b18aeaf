#pragma once
// JSON forms of the task model: compact writers, the stored-text readers (errors carry
// " at line L column C") and the readers of already parsed command arguments.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/task.hpp"
#include "util/result.hpp"

namespace tarvelin {

std::string task_serialize(const Task& task);
// task_serialize's text added to the end of `out`, for a reply that holds many tasks.
void append_task(std::string& out, const Task& task);
std::string trigger_serialize(const Trigger& trigger);
std::string action_serialize(const Action& action);

// Stored text: the whole text is one record, white space around it allowed.
Result<Task> task_from_json(std::string_view text);
Result<Trigger> trigger_from_json(std::string_view text);
Result<Action> action_from_json(std::string_view text);

// Command values: object entries are met in byte order of their keys; no position.
Result<Task> task_from_value(const nlohmann::json& value);
Result<Trigger> trigger_deserialize(const nlohmann::json& value);
Result<Trigger> trigger_from_arg(const nlohmann::json& value);
Result<Action> action_deserialize(const nlohmann::json& value);
Result<ConditionSpec> condition_from_arg(const nlohmann::json& value);

// The variant index of a tag text ("once" 0 ... "condition" 7; "disk" 0 ... "network" 3), or
// the unknown-variant fault listing the names.
Result<std::size_t> trigger_kind_from_str(std::string_view kind);
Result<std::size_t> condition_ctype_variant_id(std::string_view ctype);

Task task_clone(const Task& task);
Action action_clone(const Action& action);

}  // namespace tarvelin
