/*
 * Stats a path, links followed, and keeps its whole modification second and its byte size.
 */
#include "platform/file_info.hpp"

#include <sys/stat.h>

#include <string>

namespace tarvelin {

std::optional<FileInfo> file_info(std::string_view path) {
    // An embedded NUL would truncate the copied C string and stat another path.
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    return FileInfo{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tarvelin
