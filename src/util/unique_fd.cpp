/*
 * Closes the owned descriptor when it is replaced, destroyed or closed early.
 */
#include "util/unique_fd.hpp"

#include <unistd.h>

namespace tarvelin {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// release() runs first, so fd_ is already -1 and the destructor will not close the descriptor a
// second time.
int UniqueFd::close() { return ::close(release()); }

}  // namespace tarvelin
