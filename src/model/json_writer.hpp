#pragma once
// Compact JSON writing shared by the model's and the settings' writers.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin::json {

// A JSON string: \" and \\, the short escapes for U+0008, U+0009, U+000A, U+000C, U+000D,
// \u00xx (lower-case hex) for the other control characters, everything else unchanged.
void append_string(std::string& out, std::string_view text);
// `"key":`
void append_key(std::string& out, std::string_view key);
inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
void append_uint(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);

}  // namespace tarvelin::json
