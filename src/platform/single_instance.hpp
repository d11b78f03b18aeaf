#pragma once
// The single-instance marker, one per user and data folder: an exclusive lock on a file of the
// user's own in the data folder. The holder also listens on a socket in a folder only its user
// can enter (the user's runtime folder, else the data folder), so a later start of the same
// user can ask it to bring its window forward. Another user can neither take, block nor reach
// either; a lock file that belongs to another user counts as none, as a mutex that the system
// does not let this process open.
#include <filesystem>

namespace tarvelin {

struct InstanceClaim {
    // Another process of this user holds the data folder.
    bool held_elsewhere = false;
    // This process holds it: the listening socket on which requests arrive (nonblocking), or
    // -1 when no socket could be made.
    int listener = -1;
    // Connected to the holder: the socket a request goes through.
    int holder = -1;
};

// The socket's path for that data folder: in $XDG_RUNTIME_DIR when it is an absolute folder
// of this user that no one else may enter, else in the data folder itself.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_folder);

// Locks "instance.lock" in the data folder (creating the folder, private, when missing) and
// listens on `socket_path`, or connects to the process that holds the lock. The lock and the
// sockets stay open for the rest of the process. When the lock cannot be had at all, nothing is
// held or seen.
InstanceClaim claim_instance(const std::filesystem::path& data_folder, const std::filesystem::path& socket_path);

// Asks the holder to show its window; false when the request could not be sent.
bool request_show(const InstanceClaim& claim);

enum class InstanceRequest { Pending, Show, Nothing };

// Whether the peer of a connected UNIX socket runs as this process's user.
bool peer_is_same_user(int connection);

// Reads what an accepted connection asks for, without waiting: Pending until its bytes arrive;
// a connection of another user asks for nothing and is not read.
InstanceRequest read_instance_request(int connection);

}  // namespace tarvelin
