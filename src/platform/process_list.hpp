#pragma once
// The running processes, as the system's process list shows them: an id and the file name of
// the executable.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string exe_name;  // file name only, e.g. "sleep"
    bool operator==(const ProcessEntry&) const = default;
};

// Calls `visit` for each running process until it returns true; a process that has ended but
// is not yet reaped is not running. Returns false when the list cannot be taken at all. The
// executable's file name is that of the file the process runs (links resolved, a " (deleted)"
// mark dropped); where that cannot be read (another user's process) the file name of the
// command line's first word stands in, and where that is empty (a kernel thread) the kernel's
// command name. Only what a process's name needs is read: the executable link alone for a
// process whose link can be read.
bool walk_processes(const std::function<bool(const ProcessEntry&)>& visit);

// A process whose executable link could not be read when the list was taken.
struct UnlinkedProcess {
    std::uint32_t pid = 0;
    bool absent = false;  // it has no executable (a kernel thread, or it has ended), not one we may not see
};

// One pass over the process list that reads the executable links alone, for a caller that may
// not need the other processes' names: those are kept by id, in the list's order, to be named
// later with unlinked_name.
struct ProcessLinks {
    std::vector<ProcessEntry> linked;
    std::vector<UnlinkedProcess> unlinked;
};
// None when the list cannot be taken.
std::optional<ProcessLinks> read_process_links();
// Its name as walk_processes would give it now; empty when it is not running (anymore).
std::string unlinked_name(const UnlinkedProcess& process);

// The kernel's command name of a process, as `ps -e` shows it: the file name it was started by
// (a link's own name, not its target's), or the title it gave itself, cut to
// kCommandNameBytes. Empty when it is gone.
inline constexpr std::size_t kCommandNameBytes = 15;
std::string command_name(std::uint32_t pid);
// The file name of the first word of its command line (argv[0]), not cut short; empty when it
// is gone or has none (a kernel thread).
std::string started_file_name(std::uint32_t pid);

}  // namespace tarvelin
