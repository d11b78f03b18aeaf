#pragma once
// Finding a running process by the file name of its executable, without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/process_list.hpp"

namespace tarvelin {

struct FoundProcess {
    std::uint32_t pid = 0;
    std::string name;  // the executable's file name, lower-cased
    bool operator==(const FoundProcess&) const = default;
};

// The first running process whose executable file name equals `name` as a whole once both are
// lower-cased (full Unicode lower-casing); `name` is not trimmed. None when there is no such
// process or the process list cannot be taken.
std::optional<FoundProcess> find_process(std::string_view name);

// One look at the running processes that answers any number of lookups as find_process would
// have answered them at the moment it was taken: the process conditions of one round share it.
// It reads the executable links alone; the other processes (kernel threads, other users'
// programs) are named at the first lookup that the linked names cannot answer.
class ProcessSnapshot {
public:
    // A snapshot that finds nothing when the process list cannot be taken.
    static ProcessSnapshot take();

    // Whether find_process finds a process of that name.
    bool running(std::string_view name);

private:
    std::unordered_set<std::string> names_;  // lower-cased
    std::vector<UnlinkedProcess> unnamed_;
};

}  // namespace tarvelin
