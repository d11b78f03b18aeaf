#pragma once
// The path of the running executable.
#include <filesystem>
#include <optional>

namespace tarvelin {

// The full path as the system gives it; none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace tarvelin
