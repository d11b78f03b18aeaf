#include "backup/source_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "logging/logging.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

constexpr const char* kLogTarget = "tarvelin_lib::backup";
// How often the walk enters one folder (reached through links in as many ways): enough for
// every honest layout, and a bound on what links can make of a tree.
constexpr unsigned kFolderEntries = 16;

// A name of a folder's listing, as the walk orders it.
struct Listed {
    std::string name;
    bool folder = false;
};

// In the order of the entry names below the folder: every entry below a folder begins with its
// name and a '/', so a folder sorts as that.
bool in_entry_order(const Listed& a, const Listed& b) {
    const std::string_view x = a.name, y = b.name;
    const std::size_t n = std::min(x.size(), y.size());
    if (const int c = x.substr(0, n).compare(y.substr(0, n)); c != 0) return c < 0;
    const auto at = [](std::string_view key, bool folder, std::size_t i) {
        if (i < key.size()) return int{static_cast<unsigned char>(key[i])};
        return i == key.size() && folder ? int{'/'} : -1;
    };
    for (std::size_t i = n;; ++i) {
        const int p = at(x, a.folder, i), q = at(y, b.folder, i);
        if (p != q || p < 0) return p < q;
    }
}

// The metadata of `name` in the folder at `path` (with a trailing '/'), links followed: looked up in
// the folder's handle `folder_fd`, so that the path is not walked again for every name. A path
// longer than the system takes is looked up as such and fails, as the file could not be opened
// by it later; so does a folder without a handle (-1).
int stat_in(int folder_fd, const std::string& path, const std::string& name, struct stat& st) {
    if (folder_fd < 0 || path.size() + name.size() >= PATH_MAX) return ::stat((path + name).c_str(), &st);
    return ::fstatat(folder_fd, name.c_str(), &st, 0);
}

// The names of a folder at `path` (with a trailing '/') in entry order, so that the walk finds
// files in the order the archive holds them. Where the listing does not say whether a name is a
// folder (a link, a file system that keeps no types), it is looked at.
std::vector<std::string> entry_ordered(const std::string& path, int folder_fd, FolderListing listing) {
    std::vector<Listed> listed(listing.names.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto& entry = listed[i];
        entry.name = std::move(listing.names[i]);
        struct stat st {};
        entry.folder = listing.types[i] == DT_DIR ||
                       ((listing.types[i] == DT_LNK || listing.types[i] == DT_UNKNOWN) &&
                        stat_in(folder_fd, path, entry.name, st) == 0 && S_ISDIR(st.st_mode));
    }
    std::stable_sort(listed.begin(), listed.end(), in_entry_order);
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (auto& entry : listed) names.push_back(std::move(entry.name));
    return names;
}

}  // namespace

void warn_passed_over(const std::string& path, const std::string& why) {
    log_warn(kLogTarget, "备份跳过 " + path + "：" + why);
}

std::uint64_t walk_source(const fs::path& folder, const WalkVisit& visit, std::stop_token stop) {
    struct Level {
        std::string path;       // with a trailing '/'
        std::string relative;   // empty, or with a trailing '/'
        std::vector<std::string> names;
        std::size_t next = 0;
        dev_t dev;
        ino_t ino;
        UniqueFd fd;            // the folder; invalid when it could not be opened
    };
    std::vector<Level> stack;
    // How often each folder was entered, so that links reaching one folder in many ways cannot
    // multiply the walk beyond a bound.
    std::map<std::pair<dev_t, ino_t>, unsigned> entered;
    std::uint64_t passed_over = 0;
    auto pass_over = [&](const std::string& path, const std::string& why) {
        warn_passed_over(path, why);
        ++passed_over;
    };
    auto enter = [&](std::string path, std::string relative, const struct stat& st) {
        for (const auto& level : stack) {
            if (level.dev == st.st_dev && level.ino == st.st_ino) return;
        }
        // A file system of its own begins here: one the kernel makes up is never walked.
        if ((stack.empty() || stack.back().dev != st.st_dev) && on_pseudo_file_system(path)) {
            return pass_over(path, "系统伪文件系统，不备份");
        }
        if (++entered[{st.st_dev, st.st_ino}] > kFolderEntries) return pass_over(path, "经由链接到达的次数过多");
        auto listing = list_folder(path);
        if (!listing.complete) pass_over(path, "目录无法完整读取");
        if (!path.ends_with('/')) path.push_back('/');
        if (!relative.empty()) relative.push_back('/');
        UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        auto names = entry_ordered(path, fd.get(), std::move(listing));
        stack.push_back({std::move(path), std::move(relative), std::move(names), 0, st.st_dev, st.st_ino, std::move(fd)});
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) enter(folder.native(), "", st);
    while (!stack.empty() && !stop.stop_requested()) {
        auto& level = stack.back();
        if (level.next == level.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = level.names[level.next++];
        // An archive's names are UTF-8 text: any other would come back under another name.
        if (find_utf8_fault(name)) {
            pass_over(level.path + replace_invalid_utf8(name), "名称不是有效的 UTF-8");
            continue;
        }
        if (stat_in(level.fd.get(), level.path, name, st) != 0) {
            const int code = errno;
            if (code != ENOENT) pass_over(level.path + name, os_error_text(code));
        } else if (S_ISDIR(st.st_mode)) {
            enter(level.path + name, level.relative + name, st);
        } else if (S_ISREG(st.st_mode)) {
            // The archive's own manifest takes that entry name, and a restore passes it over.
            if (level.relative.empty() && name == kManifestEntry) {
                pass_over(level.path + name, "与备份包的清单条目同名");
            } else {
                visit(level.relative + name, st);
            }
        } else {
            pass_over(level.path + name, "不是普通文件");
        }
    }
    return passed_over;
}

}  // namespace tarvelin
