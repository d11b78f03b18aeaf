/*
 * Reads no registry: the uninstall entry list comes back empty on every call.
 */
#include "platform/registry.hpp"

namespace tarvelin {

std::vector<UninstallEntry> read_uninstall_entries() { return {}; }

}  // namespace tarvelin
