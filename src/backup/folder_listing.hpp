#pragma once
// The names in a folder, in the order the system returns them.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvelin {

struct FolderListing {
    std::vector<std::string> names;    // without "." and ".."
    std::vector<unsigned char> types;  // the d_type of each name: DT_UNKNOWN where the system does not say
    bool complete = false;             // false when the folder could not be opened or an entry not read
};

// An entry that cannot be read is passed over and the listing goes on after it; when the
// system cannot get past it, the listing ends there.
FolderListing list_folder(const std::filesystem::path& folder);

// Whether the folder lies on a file system that the kernel makes up as it is read (proc, sysfs,
// cgroup, devpts and the like): its "files" are views of the running system, and its links lead
// back into the whole tree. False when the folder cannot be measured.
bool on_pseudo_file_system(const std::filesystem::path& folder);

}  // namespace tarvelin
