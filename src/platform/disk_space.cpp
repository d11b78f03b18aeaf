/*
 * Resolves a drive root to a local path and measures its file system with statvfs, counting only
 * the blocks a user can reach, as disk_space_of works out.
 */
#include "platform/disk_space.hpp"

#include <string>

namespace tarvelin {
namespace {

std::optional<std::string> local_path(std::string_view root) {
    if (!root.ends_with('\\')) return std::nullopt;
    root.remove_suffix(1);
    if (root == "C:" || root == "c:") return "/";
    // An embedded NUL would cut c_str() short and measure another path, so such a root gives none.
    if (root.starts_with('/') && root.find('\0') == std::string_view::npos) return std::string(root);
    return std::nullopt;
}

}  // namespace

std::optional<DiskSpace> disk_space(std::string_view root) {
    const auto path = local_path(root);
    if (!path) return std::nullopt;
    struct statvfs fs {};
    if (::statvfs(path->c_str(), &fs) != 0) return std::nullopt;
    return disk_space_of(fs);
}

DiskSpace disk_space_of(const struct statvfs& fs) {
    const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    // f_bfree holds the blocks kept for the administrator too; f_bavail only what the user can write.
    const std::uint64_t used = fs.f_blocks > fs.f_bfree ? fs.f_blocks - fs.f_bfree : 0;
    const std::uint64_t available = fs.f_bavail;
    // With 1000 blocks, 100 free and 50 available, used is 900 and the total is 950 units.
    return DiskSpace{(used + available) * unit, available * unit};
}

}  // namespace tarvelin
