#pragma once
// Drives blind to case for a test's own: exFAT, and a stand-in wherever exFAT cannot be mounted.
#include <filesystem>
#include <string>

#include "support/fuse_mount.hpp"

namespace tarvelin::testing {

// An exFAT image of the test's own on a loop device, mounted through exfat-fuse, which takes only
// a block device: mounted only where the machine lends the test a loop device. Unmounted and the
// device let go while the object lives.
class ExfatMount {
public:
    explicit ExfatMount(const std::filesystem::path& folder)
        : image_(folder / "exfat.img"), fuse_(folder / "exfat", folder / "exfat.log") {}

    // Why there is no mount; empty once mounted.
    std::string mount();
    const std::filesystem::path& at() const { return fuse_.at(); }

private:
    // A loop device attached to the image, detached when the object goes.
    class Loop {
    public:
        Loop() = default;
        Loop(const Loop&) = delete;
        Loop& operator=(const Loop&) = delete;
        ~Loop();
        std::string attach(const std::filesystem::path& image, const std::filesystem::path& log);
        const std::string& device() const { return device_; }

    private:
        std::string device_;
        std::filesystem::path log_;
    };

    std::filesystem::path image_;
    Loop loop_;
    // After the loop device, so that it is unmounted before the device goes.
    FuseMount fuse_;
};

// A folder shown again through a small FUSE file system of the tests' own (case_blind_fs.py) that
// finds a name in any spelling that upper-cases alike, as exFAT does, and gives each spelling a
// node of its own, as fusefat does; it needs no loop device.
class CaseBlindMount {
public:
    explicit CaseBlindMount(const std::filesystem::path& folder)
        : root_(folder / "case-blind-root"), fuse_(folder / "case-blind", folder / "case-blind.log") {}

    std::string mount();
    const std::filesystem::path& at() const { return fuse_.at(); }

private:
    std::filesystem::path root_;
    FuseMount fuse_;
};

}  // namespace tarvelin::testing
