#pragma once
// The running processes, as the system's process list shows them: an id and the file name of
// the executable.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// The words of its command line as the program was started, not cut short; empty when it is
// gone or is a kernel thread.
std::vector<std::string> command_line(std::uint32_t pid);
// Where the script stands in an interpreter's command line: the first word after the program, its
// options and their arguments ("/bin/sh -e script", "python3 -X utf8 script", "perl -I lib
// script"); words.size() when there is none. A script started through "#!" runs so: the kernel
// starts "interpreter [options] script", the options as one word. Which options take an argument
// is known for the interpreters a user meets (python, perl, ruby, node, the shells, pwsh, env);
// another program's options take none.
std::size_t script_word(const std::vector<std::string>& words);
// Whether the process runs `script` (the word script_word finds in its command line, whose first
// word is `program`) as its interpreter: "#!" started it (the kernel's command name is then the
// script's file name, cut short), or the script's "#!" line names the program that runs it, so
// that "#!/usr/bin/env python3" runs as "python3 script". An editor or a viewer handed the script
// does neither. The script is read as the process sees it (a relative path from its working
// folder).
bool runs_script(std::uint32_t pid, std::string_view program, const std::string& script);

// The file the process runs (links resolved, a " (deleted)" mark dropped); empty when it cannot
// be read (another user's process) or it has none.
std::string executable_path(std::uint32_t pid);
// Whether the process runs for the user this program runs as (its real user id); false when it
// is gone.
bool runs_as_this_user(std::uint32_t pid);

// A process named for good: an id is given again only after its process has ended, and the
// start time, in clock ticks since the machine started, tells the two apart.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    bool operator==(const ProcessIdentity&) const = default;
};
// The process of that id as it runs now; none when none runs (ended, not yet reaped, or gone).
std::optional<ProcessIdentity> running_process(std::uint32_t pid);

}  // namespace tarvelin
