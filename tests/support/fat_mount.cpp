/*
 * Makes a 256 MiB zero-filled image, formats it as FAT32 and mounts it read-write through fusefat
 * in the foreground, returning why when a tool is missing or formatting fails.
 */
#include "support/fat_mount.hpp"

#include <fstream>

namespace tarvelin::testing {

std::string FatMount::mount() {
    const std::string fusefat = find_tool("fusefat"), mkfs = find_tool("mkfs.vfat");
    if (fusefat.empty() || mkfs.empty()) return "fusefat or dosfstools is missing";
    std::ofstream(image_, std::ios::binary).close();
    std::filesystem::resize_file(image_, 256ULL << 20);
    if (!run_tool({mkfs, "-F", "32", image_.string()}, fuse_.log())) return "mkfs.vfat failed: " + read_log(fuse_.log());
    return fuse_.mount({fusefat, "-f", "-o", "rw+", image_.string(), fuse_.at().string()});
}

}  // namespace tarvelin::testing
