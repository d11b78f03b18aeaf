/*
 * Changes an open file's mode only when group or others hold some permission bit, and reports
 * errno on failure.
 */
#include "util/owner_only.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tarvelin {

int keep_to_owner(int fd, mode_t mode) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    if ((info.st_mode & 077) == 0) return 0;
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace tarvelin
