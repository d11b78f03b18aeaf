/*
 * Builds the two case-blind mounts and returns a reason string instead of failing, so a test can
 * skip. The exFAT mount makes a 64 MiB zero-filled image, formats it, attaches it to a loop device
 * and hands that device to exfat-fuse. The other mount needs only python3 and the tests' FUSE
 * script over a root folder.
 */
#include "support/case_blind_mount.hpp"

#include <fstream>

namespace tarvelin::testing {

namespace fs = std::filesystem;

std::string ExfatMount::Loop::attach(const fs::path& image, const fs::path& log) {
    const std::string losetup = find_tool("losetup");
    if (losetup.empty()) return "losetup is missing";
    if (!run_tool({losetup, "--find", "--show", image.string()}, log)) return "no loop device: " + read_log(log);
    // losetup --show prints the device and a newline, so "/dev/loop3\n" is cut to "/dev/loop3".
    device_ = read_log(log);
    device_ = device_.substr(0, device_.find('\n'));
    log_ = log;
    return {};
}

// device_ is empty unless attach succeeded, so a failed attach detaches nothing.
ExfatMount::Loop::~Loop() {
    if (!device_.empty()) run_tool({find_tool("losetup"), "--detach", device_}, log_);
}

std::string ExfatMount::mount() {
    const std::string exfat = find_tool("mount.exfat-fuse"), mkfs = find_tool("mkfs.exfat");
    if (exfat.empty() || mkfs.empty()) return "exfat-fuse or exfatprogs is missing";
    std::ofstream(image_, std::ios::binary).close();
    fs::resize_file(image_, 64ULL << 20);
    if (!run_tool({mkfs, image_.string()}, fuse_.log())) return "mkfs.exfat failed: " + read_log(fuse_.log());
    // losetup writes into a log of its own, so only its output is read back as the device name.
    if (auto why = loop_.attach(image_, image_.string() + ".device"); !why.empty()) return why;
    // -d keeps it in the foreground, its calls in the log.
    return fuse_.mount({exfat, "-d", loop_.device(), fuse_.at().string()});
}

std::string CaseBlindMount::mount() {
    const std::string python = find_tool("python3");
    if (python.empty()) return "python3 is missing";
    fs::create_directories(root_);
    return fuse_.mount({python, TARVELIN_CASE_BLIND_FS, "-f", "-o", "root=" + root_.string(), fuse_.at().string()});
}

}  // namespace tarvelin::testing
