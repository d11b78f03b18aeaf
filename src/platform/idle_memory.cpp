#include "platform/idle_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace tarvelin {

void keep_freed_memory() {
    constexpr int kKept = 256 * 1024 * 1024;
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, kKept);
    ::mallopt(M_TRIM_THRESHOLD, kKept);
}

void give_back_idle_memory() {
    ::malloc_trim(0);
    // Lines of /proc/self/maps: "start-end perms offset dev inode path".
    std::ifstream maps("/proc/self/maps");
    std::string range, perms, offset, device, inode, path;
    while (maps >> range >> perms >> offset >> device >> inode) {
        std::getline(maps, path);
        // Code only: data mappings may hold pages this process wrote, which would go to swap.
        if (perms.size() < 3 || perms[2] != 'x' || perms[1] == 'w') continue;
        if (path.find('/') == std::string::npos) continue;
        const auto dash = range.find('-');
        const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        ::madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(start)), end - start, MADV_PAGEOUT);
    }
}

}  // namespace tarvelin
