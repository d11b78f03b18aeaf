#pragma once
// Size and free space of the file system behind a drive's root path.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelin {

struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // all free bytes, those reserved for the administrator too
};

// `root` is a drive's root path in the form the task model stores, ending in "\". Here a drive
// letter "C:\" (either case) stands for the root file system "/", and an absolute path
// ("/home\") for the file system that holds it. Other drive letters and relative paths name
// nothing on this system and give none, as does a path that cannot be measured.
std::optional<DiskSpace> disk_space(std::string_view root);

}  // namespace tarvelin
