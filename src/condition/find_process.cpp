/*
 * Looks up a running process by name in a snapshot that is filled in stages, each read only when
 * the earlier ones found nothing: executable file names of processes whose executable link could
 * be read, then names worked out for the rest, then kernel command names, then command lines (the
 * program word and any script word). Names are lowercased and map to lists of pids. Each stage's
 * data stays on the snapshot, so later lookups on the same snapshot reuse it instead of reading
 * the system again. The owner filter takes the first listed pid for anyone, otherwise the first
 * that runs as this user. find_process takes a new snapshot on each call.
 */
#include "condition/find_process.hpp"

#include <filesystem>

#include "util/lowercase.hpp"

namespace tarvelin {
namespace {

using Pids = std::vector<std::uint32_t>;
using Names = std::unordered_map<std::string, Pids>;

// Empty names are dropped; several processes with one name collect under one lowercased key in the
// order they are added.
void add(Names& names, std::string_view name, std::uint32_t pid) {
    if (!name.empty()) names[to_lower_unicode(name)].push_back(pid);
}

const Pids* pids_named(const Names& names, const std::string& needle) {
    const auto it = names.find(needle);
    return it == names.end() ? nullptr : &it->second;
}

bool counts(std::uint32_t pid, ProcessOwner owner) {
    return owner == ProcessOwner::anyone || runs_as_this_user(pid);
}

// The answer carries the lowercased needle, not the process's own spelling of its name.
std::optional<FoundProcess> first_of(const Pids* pids, const std::string& needle, ProcessOwner owner) {
    if (!pids) return std::nullopt;
    for (const std::uint32_t pid : *pids) {
        if (counts(pid, owner)) return FoundProcess{pid, needle};
    }
    return std::nullopt;
}

// The file name of the first word: "/usr/bin/python3" gives "python3".
std::string file_name_of(const std::string& word) { return std::filesystem::path(word).filename().string(); }

}  // namespace

std::optional<FoundProcess> find_process(std::string_view name, ProcessOwner owner) {
    return ProcessSnapshot::take().find(name, owner);
}

ProcessSnapshot ProcessSnapshot::take() {
    ProcessSnapshot snapshot;
    auto links = read_process_links();
    // When the links cannot be read the snapshot stays empty, and every lookup in it finds
    // nothing.
    if (!links) return snapshot;
    for (const auto& entry : links->linked) {
        add(snapshot.files_, entry.exe_name, entry.pid);
        // Only processes with a readable link go into running_ here; the others are added by
        // name_unlinked.
        snapshot.running_.push_back(entry.pid);
    }
    snapshot.unnamed_ = std::move(links->unlinked);
    return snapshot;
}

void ProcessSnapshot::name_unlinked() {
    for (const auto& process : unnamed_) {
        const std::string name = unlinked_name(process);
        if (name.empty()) continue;  // not running
        add(files_, name, process.pid);
        // One without an executable (a kernel thread) goes by its command name already.
        if (!process.absent) running_.push_back(process.pid);
    }
    // Emptied so that a second lookup does not name these processes, or add their pids, again.
    unnamed_.clear();
}

void ProcessSnapshot::read_command_names() {
    // Emplaced before the loop, so an empty result still counts as read and is not read again.
    commands_.emplace();
    for (const std::uint32_t pid : running_) add(*commands_, command_name(pid), pid);
}

void ProcessSnapshot::read_command_lines() {
    lines_.emplace();
    for (const std::uint32_t pid : running_) {
        auto words = command_line(pid);
        if (words.empty()) continue;  // ended meanwhile
        Started started{file_name_of(words.front()), {}};
        // script_word answers words.size() when no word is a script.
        if (const std::size_t at = script_word(words); at < words.size()) {
            started.script = std::move(words[at]);
            add(lines_->scripts, file_name_of(started.script), pid);
        }
        // Every pid with a command line gets an entry, script or not, so find_started can look up
        // the program of any pid listed in the command names.
        lines_->started.emplace(pid, std::move(started));
    }
}

std::optional<FoundProcess> ProcessSnapshot::find(std::string_view name, ProcessOwner owner) {
    const std::string needle = to_lower_unicode(name);
    // Cheapest source first; the unlinked processes are named only when this misses.
    if (auto found = first_of(pids_named(files_, needle), needle, owner)) return found;
    name_unlinked();
    if (auto found = first_of(pids_named(files_, needle), needle, owner)) return found;
    if (!commands_) read_command_names();
    // The kernel keeps a command name's first bytes only.
    const bool cut = name.size() > kCommandNameBytes;
    // A name longer than the kernel keeps is looked up by its first kCommandNameBytes bytes,
    // counted before lowercasing.
    const Pids* shown = pids_named(*commands_, cut ? to_lower_unicode(name.substr(0, kCommandNameBytes)) : needle);
    // A cut name's prefix may belong to another program, so its hits are not accepted until the
    // command line confirms them.
    if (!cut) {
        if (auto found = first_of(shown, needle, owner)) return found;
    }
    if (!lines_) read_command_lines();
    return find_started(needle, shown, cut, owner);
}

// By the command line: a long name cut short in the command name is held whole by the first word
// (the program as started); a script run by its interpreter is named by the script's word.
std::optional<FoundProcess> ProcessSnapshot::find_started(const std::string& needle, const Pids* shown, bool cut,
                                                          ProcessOwner owner) {
    // For a cut name, a prefix hit counts only when the file name of the first command-line word
    // equals the whole needle.
    if (cut && shown) {
        for (const std::uint32_t pid : *shown) {
            const auto it = lines_->started.find(pid);
            if (it != lines_->started.end() && to_lower_unicode(it->second.program) == needle && counts(pid, owner))
                return FoundProcess{pid, needle};
        }
    }
    const Pids* scripts = pids_named(lines_->scripts, needle);
    if (!scripts) return std::nullopt;
    for (const std::uint32_t pid : *scripts) {
        // Each pid in scripts got its started entry in the same pass that added it, so at() finds
        // it; runs_script checks again that the script is what the process runs.
        const Started& started = lines_->started.at(pid);
        if (runs_script(pid, started.program, started.script) && counts(pid, owner)) return FoundProcess{pid, needle};
    }
    return std::nullopt;
}

}  // namespace tarvelin
