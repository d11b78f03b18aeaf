/*
 * Hands writeback hints to sync_file_range and drops its result; failures surface at the later
 * flush.
 */
#include "platform/file_sync.hpp"

#include <fcntl.h>

namespace tarvelin {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace tarvelin
