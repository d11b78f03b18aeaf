#pragma once
// Finding a running process by the file name of its executable, without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarvelin
