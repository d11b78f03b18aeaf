#pragma once
// A file system in user space of a test's own, mounted by its daemon while the object lives.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin::testing {

// Unmounted with fusermount -u whatever the test's outcome; a mount that stops answering for a
// minute has its daemon killed, so that every call on it fails instead of waiting.
class FuseMount {
public:
    FuseMount(std::filesystem::path at, std::filesystem::path log) : at_(std::move(at)), log_(std::move(log)) {}
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    ~FuseMount();

    // Starts the daemon `args` (in the foreground, the mount point among them) and waits until the
    // mount point is a FUSE mount: why there is no mount, empty once mounted.
    std::string mount(const std::vector<std::string>& args);
    const std::filesystem::path& at() const { return at_; }
    const std::filesystem::path& log() const { return log_; }

private:
    void stop_daemon();

    std::filesystem::path at_, log_;
    std::string fusermount_;
    pid_t daemon_ = 0;
    std::jthread watch_;
};

// A folder shown again through bindfs with the files of one owner shown as another's, as sshfs to
// an account with another uid, or NTFS and exFAT mounted with a fixed uid, show a user's files.
class MappedMount {
public:
    MappedMount(const std::filesystem::path& folder, uid_t from, uid_t shown_as)
        : from_(folder / "mapped-source"), map_(std::to_string(from) + "/" + std::to_string(shown_as)),
          fuse_(folder / "mapped", folder / "mapped.log") {}

    std::string mount();
    const std::filesystem::path& at() const { return fuse_.at(); }
    // Where the files shown lie.
    const std::filesystem::path& source() const { return from_; }

private:
    std::filesystem::path from_;
    std::string map_;
    FuseMount fuse_;
};

// The program's path, searched where Debian keeps such tools; empty when it is not there.
std::string find_tool(const std::string& name);

// Runs the program to its end (killed when it takes too long), its output in `log`: whether it
// succeeded.
bool run_tool(const std::vector<std::string>& args, const std::filesystem::path& log);

std::string read_log(const std::filesystem::path& log);

}  // namespace tarvelin::testing
