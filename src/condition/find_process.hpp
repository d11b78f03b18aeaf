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

// Whose processes a lookup counts: the process conditions see every user's, the watchdog only
// the processes of the user it runs as.
enum class ProcessOwner { anyone, this_user };

// A running process whose name equals `name` as a whole once both are lower-cased (full Unicode
// lower-casing); `name` is not trimmed. A process's names are the file name of its executable,
// its command name as the process list shows it (a program started through a link whose
// target has another name, or one that set its own title, goes by it), for a name longer than
// the kernel keeps of a command name, whose command name is that name cut short, the file name
// of its command line's first word, and for a script run by its interpreter the file name of the
// script (the word after the interpreter, its options and their arguments: "python3 -X utf8
// script"), as runs_script tells: "#!" started it, or its "#!" line names the interpreter
// ("#!/usr/bin/env python3" runs as "python3 script"). Executables are looked at first. None when
// there is no such process or the process list cannot be taken.
std::optional<FoundProcess> find_process(std::string_view name, ProcessOwner owner = ProcessOwner::anyone);

// One look at the running processes that answers any number of lookups as find_process would
// have answered them at the moment it was taken: the process conditions of one round share it.
// It reads the executable links alone; the other processes (kernel threads, other users'
// programs), the command names and the command lines are read at the first lookup that needs
// them, once each.
class ProcessSnapshot {
public:
    // A snapshot that finds nothing when the process list cannot be taken.
    static ProcessSnapshot take();

    std::optional<FoundProcess> find(std::string_view name, ProcessOwner owner = ProcessOwner::anyone);
    // Whether find finds a process of that name.
    bool running(std::string_view name) { return find(name).has_value(); }

private:
    using Pids = std::vector<std::uint32_t>;  // in list order
    using Names = std::unordered_map<std::string, Pids>;  // lower-cased name → every pid that has it
    // What a process's command line tells of its names.
    struct Started {
        std::string program;  // the file name of its first word
        std::string script;   // the word a script would stand in, as written; empty when there is none
    };
    struct CommandLines {
        std::unordered_map<std::uint32_t, Started> started;
        Names scripts;  // by the lower-cased file name of the script's word
    };

    void name_unlinked();
    void read_command_names();
    void read_command_lines();
    std::optional<FoundProcess> find_started(const std::string& needle, const Pids* shown, bool cut,
                                             ProcessOwner owner);

    Names files_;
    std::vector<UnlinkedProcess> unnamed_;
    std::vector<std::uint32_t> running_;  // the running processes with an executable, once unnamed_ is empty
    std::optional<Names> commands_;
    std::optional<CommandLines> lines_;
};

}  // namespace tarvelin
