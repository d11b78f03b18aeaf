#pragma once
// Size and free space of the file system behind a drive's root path.
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelin {

// The file system as its user sees it: blocks kept for the administrator count neither as free
// nor as part of the size, so the used share is the one `df` shows.
struct DiskSpace {
    std::uint64_t total_bytes = 0;  // used and available
    std::uint64_t free_bytes = 0;   // available to the user
};

// `root` is a drive's root path in the form the task model stores, ending in "\". Here a drive
// letter "C:\" (either case) stands for the root file system "/", and an absolute path
// ("/home\") for the file system that holds it. Other drive letters and relative paths name
// nothing on this system and give none, as does a path that cannot be measured.
std::optional<DiskSpace> disk_space(std::string_view root);
using DiskSpaceFn = std::optional<DiskSpace> (*)(std::string_view root);

// The space that a statvfs answer describes.
DiskSpace disk_space_of(const struct statvfs& fs);

}  // namespace tarvelin
