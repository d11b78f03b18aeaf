#pragma once
// The JSON forms of `Settings`: the indented file form of "settings.json", the compact reply
// form handed to the page, and the reading rules (every key optional, groups read whole).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Indented by two spaces per level, ": " between key and value, no newline at the end.
std::string settings_file_text(const Settings& settings);
// The reply form: the same object, compact.
std::string settings_serialize(const Settings& settings);

// The whole text as one `Settings`; faults carry their place.
Result<Settings> settings_from_json(std::string_view text);

// Top-level members of an object patch replace those of the current record (a group
// whole); any other patch leaves the record as it is. Fails with "设置格式错误：{}".
Result<Settings> apply_settings_patch(const Settings& current, const nlohmann::json& patch);

}  // namespace tarvelin
