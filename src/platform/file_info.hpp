#pragma once
// Metadata of a file or folder, links followed.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelin {

struct FileInfo {
    std::int64_t modified_seconds = 0;  // last write, whole Unix seconds (fraction dropped)
    std::uint64_t size = 0;             // bytes
};

// None when the path cannot be read (absent, not reachable, or not a path at all).
std::optional<FileInfo> file_info(std::string_view path);

}  // namespace tarvelin
