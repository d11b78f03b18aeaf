#pragma once
// Records in the JSON forms the page receives, key order kept, written once as text by the
// model's writers.
#include <vector>

#include "config/settings.hpp"
#include "model/json_answer.hpp"
#include "model/task.hpp"
#include "store/store.hpp"

namespace tarvelin {

JsonAnswer task_reply(const Task& task);
JsonAnswer settings_reply(const Settings& settings);
// Each task's 17 keys followed by `kind` (the row type), `triggerSummary` and `actionSummary`.
JsonAnswer task_list_reply(const std::vector<ListedTask>& rows);

}  // namespace tarvelin
