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

}  // namespace tarvelin
