/*
 * Reads the /proc/self/exe link for the running executable's path; an unreadable or empty link
 * gives none.
 */
#include "platform/executable_path.hpp"

#include <system_error>

namespace tarvelin {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace tarvelin
