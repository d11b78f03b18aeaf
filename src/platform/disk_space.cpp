#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <string>

namespace tarvelin {
namespace {

std::optional<std::string> local_path(std::string_view root) {
    if (!root.ends_with('\\')) return std::nullopt;
    root.remove_suffix(1);
    if (root == "C:" || root == "c:") return "/";
    if (root.starts_with('/') && root.find('\0') == std::string_view::npos) return std::string(root);
    return std::nullopt;
}

}  // namespace

std::optional<DiskSpace> disk_space(std::string_view root) {
    const auto path = local_path(root);
    if (!path) return std::nullopt;
    struct statvfs fs {};
    if (::statvfs(path->c_str(), &fs) != 0) return std::nullopt;
    const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(fs.f_blocks) * unit, static_cast<std::uint64_t>(fs.f_bfree) * unit};
}

}  // namespace tarvelin
