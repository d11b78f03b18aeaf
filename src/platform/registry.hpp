#pragma once
// The uninstall entries that installed programs leave in the system's registry. This system has
// no registry, so the list is always empty here; the detection that reads it is written against
// the list so that it stays the same wherever entries do exist.
#include <optional>
#include <string>
#include <vector>

namespace tarvelin {

// The three text values of one uninstall entry that the detection reads; none where a value is
// absent or is not text.
struct UninstallEntry {
    std::optional<std::string> display_name;
    std::optional<std::string> install_location;
    std::optional<std::string> display_icon;
};

// Every entry of the uninstall keys, machine-wide ones first, in enumeration order.
std::vector<UninstallEntry> read_uninstall_entries();

}  // namespace tarvelin
