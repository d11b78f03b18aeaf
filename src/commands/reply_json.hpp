#pragma once
// Records in the JSON forms the page receives, key order kept.
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "model/task.hpp"

namespace tarvelin {

nlohmann::ordered_json task_reply(const Task& task);
nlohmann::ordered_json settings_reply(const Settings& settings);

}  // namespace tarvelin
