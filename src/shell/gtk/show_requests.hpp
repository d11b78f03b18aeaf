#pragma once
// Serving the requests of later starts on the single-instance listener, inside the GTK main loop.
#include <sys/types.h>

#include <functional>

namespace tarvelin {

// Watches the listener for the rest of the process and calls `show` for each show request of a
// peer that runs as `user`; a connection of anyone else is closed unread.
// Only a few connections are served at a time and each one that has sent nothing within two
// seconds is dropped; while that many are open, or the process has no descriptor left, the
// listener rests a moment instead of being asked again at once, so it never spins. A negative
// listener is not watched.
void serve_show_requests(int listener, uid_t user, std::function<void()> show);

}  // namespace tarvelin
