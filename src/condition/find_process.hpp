#pragma once
// Finding a running process by its name as people see it, without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process_list.hpp"

namespace tarvelin {

struct FoundProcess {
    std::uint32_t pid = 0;
    std::string name;  // the name as compared, lower-cased
    bool operator==(const FoundProcess&) const = default;
};

// A running process whose name equals `name` as a whole once both are lower-cased (full Unicode
// lower-casing); `name` is not trimmed. A process's names are the file name of its executable,
// its command name as the process list shows it (a program started through a link whose
// target has another name, or one that set its own title, goes by it), and, for a name longer
// than the kernel keeps of a command name, whose command name is that name cut short, the file
// name of its command line's first or second word (a script started through "#!" runs as
// "interpreter script"). Executables are looked at first. None when there is no such process or
// the process list cannot be taken.
std::optional<FoundProcess> find_process(std::string_view name);

// One look at the running processes that answers any number of lookups as find_process would
// have answered them at the moment it was taken: the process conditions of one round share it.
// It reads the executable links alone; the other processes (kernel threads, other users'
// programs) and the command names are read at the first lookup that needs them, once each, and
// a long name reads the command lines of the processes whose command name is its cut.
class ProcessSnapshot {
public:
    // A snapshot that finds nothing when the process list cannot be taken.
    static ProcessSnapshot take();

    std::optional<FoundProcess> find(std::string_view name);
    // Whether find finds a process of that name.
    bool running(std::string_view name) { return find(name).has_value(); }

private:
    using Names = std::unordered_map<std::string, std::uint32_t>;  // lower-cased name → first pid
    // Lower-cased command name → every pid that has it, in list order.
    using CommandNames = std::unordered_map<std::string, std::vector<std::uint32_t>>;

    void name_unlinked();
    void read_command_names();

    Names files_;
    std::vector<UnlinkedProcess> unnamed_;
    std::vector<std::uint32_t> running_;  // the running processes with an executable, once unnamed_ is empty
    std::optional<CommandNames> commands_;
};

}  // namespace tarvelin
