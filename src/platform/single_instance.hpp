#pragma once
// The single-instance marker: an abstract-namespace UNIX socket bound to the mutex's name. The
// kernel releases it with the process, and it is shared by every user of the machine.
#include <string_view>

namespace tarvelin {

inline constexpr std::string_view kInstanceMutexName = "Global\\TarvelinSingleInstance";

// Binds the name and keeps the socket open for the rest of the process. True when another
// process already holds the name; false when this process now holds it, or the socket cannot
// be made at all.
bool claim_instance_name(std::string_view name);

// claim_instance_name(kInstanceMutexName), asked once per process.
bool instance_already_running();

}  // namespace tarvelin
