#pragma once
// Records in the JSON forms the page receives, key order kept, written once as text by the
// model's writers.
#include <string>

#include "config/settings.hpp"
#include "model/json_answer.hpp"
#include "model/task.hpp"
#include "store/store.hpp"

namespace tarvelin {

JsonAnswer task_reply(const Task& task);
JsonAnswer settings_reply(const Settings& settings);
// One row of the task list added to the array begun in `out`: the task's 17 keys followed by
// `kind` (the row type), `triggerSummary` and `actionSummary`.
void append_task_row(std::string& out, const ListedTask& row);

}  // namespace tarvelin
