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

ProcessSnapshot::Names ProcessSnapshot::read_names(std::string (*name_of)(std::uint32_t)) const {
    Names names;
    for (const std::uint32_t pid : running_) add(names, name_of(pid), pid);
    return names;
}

std::optional<FoundProcess> ProcessSnapshot::find(std::string_view name) {
    const std::string needle = to_lower_unicode(name);
    if (auto found = look_up(files_, needle)) return found;
    name_unlinked();
    if (auto found = look_up(files_, needle)) return found;
    if (!commands_) commands_ = read_names(command_name);
    if (auto found = look_up(*commands_, needle)) return found;
    // A longer name cannot be a command name: the kernel cuts those short.
    if (name.size() <= kCommandNameBytes) return std::nullopt;
    if (!first_words_) first_words_ = read_names(started_file_name);
    return look_up(*first_words_, needle);
}

}  // namespace tarvelin
