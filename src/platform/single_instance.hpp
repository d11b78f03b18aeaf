#pragma once
// The single-instance marker: an abstract-namespace UNIX socket bound to the mutex's name. The
// kernel releases it with the process. The holder listens on it, so a later start of the same
// user can ask it to bring its window forward; a holder of another user counts as none, as a
// mutex that the system does not let this process open.
#include <string_view>

namespace tarvelin {

inline constexpr std::string_view kInstanceMutexName = "Global\\TarvelinSingleInstance";

struct InstanceClaim {
    // Another process of this user holds the name.
    bool held_elsewhere = false;
    // This process holds the name: the listening socket on which requests arrive (nonblocking).
    int listener = -1;
    // Connected to the holder: the socket a request goes through.
    int holder = -1;
};

// Binds and listens, or connects to the process that holds the name. The sockets stay open for
// the rest of the process. When no socket can be made at all, nothing is held or seen.
InstanceClaim claim_instance_name(std::string_view name);

// claim_instance_name(kInstanceMutexName), asked once per process.
const InstanceClaim& this_instance();
bool instance_already_running();

// Asks the holder to show its window; false when the request could not be sent.
bool request_show(const InstanceClaim& claim);

enum class InstanceRequest { Pending, Show, Nothing };

// Reads what an accepted connection asks for, without waiting: Pending until its bytes arrive;
// a connection of another user asks for nothing.
InstanceRequest read_instance_request(int connection);

}  // namespace tarvelin
