#pragma once
// The running processes, as the system's process list shows them: an id and the file name of
// the executable.
#include <cstdint>
#include <functional>
#include <string>

namespace tarvelin {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string exe_name;  // file name only, e.g. "sleep"
};

// Calls `visit` for each running process until it returns true. Returns false when the list
// cannot be taken at all. The executable's file name is that of the file the process runs
// (links resolved, a " (deleted)" mark dropped); where that cannot be read (another user's
// process, a kernel thread) the kernel's command name stands in.
bool walk_processes(const std::function<bool(const ProcessEntry&)>& visit);

}  // namespace tarvelin
