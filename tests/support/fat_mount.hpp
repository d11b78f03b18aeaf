#pragma once
// A FAT image of a test's own, mounted through FUSE (fusefat): a file system with no unnamed files,
// no no-replace rename, no hard links, fixed modes and no shared memory maps, as cloud, WebDAV and
// SSH mounts are too.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>

namespace tarvelin::testing {

// Mounted while the object lives. Unmounted with fusermount -u whatever the test's outcome; a mount
// that stops answering for a minute has its file system process killed, so that every call on it
// fails instead of waiting.
class FatMount {
public:
    explicit FatMount(const std::filesystem::path& folder)
        : image_(folder / "fat.img"), at_(folder / "mnt"), log_(folder / "log") {}
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;
    ~FatMount();

    // Why there is no mount; empty once mounted.
    std::string mount();
    const std::filesystem::path& at() const { return at_; }

private:
    void stop_daemon();

    std::filesystem::path image_, at_, log_;
    std::string fusermount_;
    pid_t daemon_ = 0;
    std::jthread watch_;
};

}  // namespace tarvelin::testing
