#include "commands/reply_json.hpp"

#include "config/settings_json.hpp"
#include "model/task_json.hpp"

namespace tarvelin {

// The model's writers fix the key order and number forms; reading their text back keeps both.
nlohmann::ordered_json task_reply(const Task& task) { return nlohmann::ordered_json::parse(task_serialize(task)); }

nlohmann::ordered_json settings_reply(const Settings& settings) {
    return nlohmann::ordered_json::parse(settings_serialize(settings));
}

}  // namespace tarvelin
