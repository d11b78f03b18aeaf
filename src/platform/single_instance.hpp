#pragma once
// The single-instance marker, one per user and data folder: an exclusive lock on a file of the
// user's own in the data folder. The holder also listens on a socket in a folder only its user
// can enter (the user's runtime folder, else the data folder), so a later start of the same
// user can ask it to bring its window forward. Another user can neither take, block nor reach
// either. A data folder or lock file that another user owns or could have planted (or turned a
// link of) is refused, never taken for "no instance".
#include <sys/types.h>

#include <filesystem>

#include "util/result.hpp"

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

// Locks "instance.lock" in the data folder (making the folder, private, when missing) and
// listens on `socket_path`, or connects to the process that holds the lock. The lock and the
// sockets stay open for the rest of the process. Fails, with the reason, unless the data folder
// is a folder of `user` that no one else may write and the lock file a regular file of `user`
// (not a link), or when the lock cannot be had at all: the folder is then not to be used. A data
// folder that is a link counts as its target when the link is `user`'s, lies in a folder that
// only `user` (or root) may write, and leads straight to an existing folder that would do itself.
Result<InstanceClaim> claim_instance(const std::filesystem::path& data_folder,
                                     const std::filesystem::path& socket_path, uid_t user);

// A connection to the holder's socket, or -1 when there is none or its peer runs as another
// user than `user`.
int connect_to_holder(const std::filesystem::path& socket_path, uid_t user);

// Asks the holder to show its window; false when the request could not be sent.
bool request_show(const InstanceClaim& claim);

enum class InstanceRequest { Pending, Show, Nothing };

// Whether the peer of a connected UNIX socket runs as `user`.
bool peer_runs_as(int connection, uid_t user);

// Reads what an accepted connection asks for, without waiting: Pending until its bytes arrive.
// Whose request it is, is the server's question (`peer_runs_as`).
InstanceRequest read_instance_request(int connection);

}  // namespace tarvelin
