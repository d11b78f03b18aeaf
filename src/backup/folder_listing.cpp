/*
 * Lists a folder's entry names and types with opendir and readdir, and tells whether a folder lies
 * on a kernel pseudo file system by comparing its statfs type with a fixed list. The DIR handle is
 * closed by DirClose whenever list_folder returns.
 */
#include "backup/folder_listing.hpp"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

namespace tarvelin {
namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr std::array<unsigned long, 18> kPseudoTypes{
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC,
    DEBUGFS_MAGIC,      TRACEFS_MAGIC,    SECURITYFS_MAGIC,   SELINUX_MAGIC,       SMACK_MAGIC,
    BPF_FS_MAGIC,       PSTOREFS_MAGIC,   EFIVARFS_MAGIC,     BINFMTFS_MAGIC,      NSFS_MAGIC,
    0x62656570,  // configfs
    0x65735543,  // fusectl
    0x19800202,  // mqueue
};

}  // namespace

FolderListing list_folder(const std::filesystem::path& folder) {
    FolderListing listing;
    const std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    // An unopenable folder gives an empty listing with complete left false.
    if (!dir) return listing;
    listing.complete = true;
    bool failed_last = false;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart, so
        // it is cleared first.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // Two failures in a row end the listing, so a stream stuck on one entry cannot loop
            // forever.
            if (errno == 0 || failed_last) break;
            // One more try: a stream that can move past the faulty entry goes on after it.
            listing.complete = false;
            failed_last = true;
            continue;
        }
        failed_last = false;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        listing.names.emplace_back(name);
        // names and types grow together, so index i of each describes the same entry.
        listing.types.push_back(entry->d_type);
    }
    return listing;
}

bool on_pseudo_file_system(const std::filesystem::path& folder) {
    struct statfs fs {};
    // A folder that statfs cannot measure counts as not pseudo.
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) != kPseudoTypes.end();
}

}  // namespace tarvelin
