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

// Calls `visit` for each running process until it returns true; a process that has ended but
// is not yet reaped is not running. Returns false when the list cannot be taken at all. The
// executable's file name is that of the file the process runs (links resolved, a " (deleted)"
// mark dropped); where that cannot be read (another user's process) the file name of the
// command line's first word stands in, and where that is empty (a kernel thread) the kernel's
// command name.
bool walk_processes(const std::function<bool(const ProcessEntry&)>& visit);

}  // namespace tarvelin
