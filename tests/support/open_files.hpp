#pragma once
// Whether this process holds a file or folder inside a folder open (the folder itself does not
// count): work that a test stopped must have let go of everything it opened there, an unnamed
// staging file included.
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvelin::testing {

inline bool holds_files_below(const std::filesystem::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (!link_ec && target.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace tarvelin::testing
