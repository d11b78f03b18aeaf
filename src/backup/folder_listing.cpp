#include "backup/folder_listing.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace tarvelin {
namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

FolderListing list_folder(const std::filesystem::path& folder) {
    FolderListing listing;
    const std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    if (!dir) return listing;
    listing.complete = true;
    bool failed_last = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno == 0 || failed_last) break;
            // One more try: a stream that can move past the faulty entry goes on after it.
            listing.complete = false;
            failed_last = true;
            continue;
        }
        failed_last = false;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") listing.names.emplace_back(name);
    }
    return listing;
}

}  // namespace tarvelin
