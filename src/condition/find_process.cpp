#include "condition/find_process.hpp"

#include "platform/process_list.hpp"
#include "util/lowercase.hpp"

namespace tarvelin {

std::optional<FoundProcess> find_process(std::string_view name) {
    const std::string needle = to_lower_unicode(name);
    std::optional<FoundProcess> found;
    walk_processes([&](const ProcessEntry& entry) {
        std::string lowered = to_lower_unicode(entry.exe_name);
        if (lowered != needle) return false;
        found = FoundProcess{entry.pid, std::move(lowered)};
        return true;
    });
    return found;
}

ProcessSnapshot ProcessSnapshot::take() {
    ProcessSnapshot snapshot;
    auto links = read_process_links();
    if (!links) return snapshot;
    for (const auto& entry : links->linked) snapshot.names_.insert(to_lower_unicode(entry.exe_name));
    snapshot.unnamed_ = std::move(links->unlinked);
    return snapshot;
}

bool ProcessSnapshot::running(std::string_view name) {
    const std::string needle = to_lower_unicode(name);
    if (names_.contains(needle)) return true;
    for (const auto& process : unnamed_) {
        const std::string found = unlinked_name(process);
        if (!found.empty()) names_.insert(to_lower_unicode(found));
    }
    unnamed_.clear();
    return names_.contains(needle);
}

}  // namespace tarvelin
