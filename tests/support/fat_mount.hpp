#pragma once
// A FAT image of a test's own, mounted through FUSE (fusefat): a file system with no unnamed files,
// no no-replace rename, no hard links, fixed modes and no shared memory maps, as cloud, WebDAV and
// SSH mounts are too.
#include <filesystem>
#include <string>

#include "support/fuse_mount.hpp"

namespace tarvelin::testing {

// Mounted while the object lives (FuseMount).
class FatMount {
public:
    explicit FatMount(const std::filesystem::path& folder) : image_(folder / "fat.img"), fuse_(folder / "mnt", folder / "log") {}

    // Why there is no mount; empty once mounted.
    std::string mount();
    const std::filesystem::path& at() const { return fuse_.at(); }

private:
    std::filesystem::path image_;
    FuseMount fuse_;
};

}  // namespace tarvelin::testing
