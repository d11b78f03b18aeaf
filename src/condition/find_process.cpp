#include "condition/find_process.hpp"

#include "util/lowercase.hpp"

namespace tarvelin {
namespace {

void add(std::unordered_map<std::string, std::uint32_t>& names, std::string_view name, std::uint32_t pid) {
    if (!name.empty()) names.emplace(to_lower_unicode(name), pid);
}

std::optional<FoundProcess> look_up(const std::unordered_map<std::string, std::uint32_t>& names,
                                    const std::string& needle) {
    const auto it = names.find(needle);
    if (it == names.end()) return std::nullopt;
    return FoundProcess{it->second, needle};
}

bool named(const std::string& file_name, const std::string& needle) {
    return !file_name.empty() && to_lower_unicode(file_name) == needle;
}

}  // namespace

std::optional<FoundProcess> find_process(std::string_view name) { return ProcessSnapshot::take().find(name); }

ProcessSnapshot ProcessSnapshot::take() {
    ProcessSnapshot snapshot;
    auto links = read_process_links();
    if (!links) return snapshot;
    for (const auto& entry : links->linked) {
        add(snapshot.files_, entry.exe_name, entry.pid);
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
    unnamed_.clear();
}

void ProcessSnapshot::read_command_names() {
    commands_.emplace();
    for (const std::uint32_t pid : running_) {
        const std::string name = command_name(pid);
        if (!name.empty()) (*commands_)[to_lower_unicode(name)].push_back(pid);
    }
}

std::optional<FoundProcess> ProcessSnapshot::find(std::string_view name) {
    const std::string needle = to_lower_unicode(name);
    if (auto found = look_up(files_, needle)) return found;
    name_unlinked();
    if (auto found = look_up(files_, needle)) return found;
    if (!commands_) read_command_names();
    if (name.size() <= kCommandNameBytes) {
        const auto it = commands_->find(needle);
        if (it == commands_->end()) return std::nullopt;
        return FoundProcess{it->second.front(), needle};
    }
    // A longer name is cut short in the command name; the command line holds it whole, as the
    // program started or, for a script started through "#!", as the interpreter's argument.
    const auto cut = commands_->find(to_lower_unicode(name.substr(0, kCommandNameBytes)));
    if (cut == commands_->end()) return std::nullopt;
    for (const std::uint32_t pid : cut->second) {
        const StartedNames started = started_file_names(pid);
        if (named(started.program, needle) || named(started.argument, needle)) return FoundProcess{pid, needle};
    }
    return std::nullopt;
}

}  // namespace tarvelin
