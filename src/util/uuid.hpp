#pragma once
// Random identifiers for files that must not collide.
#include <optional>
#include <string>

namespace tarvelin {

// 32 lower-case hex digits of a new random version-4 UUID; none when the system's random source
// fails.
std::optional<std::string> uuid_hex();

}  // namespace tarvelin
