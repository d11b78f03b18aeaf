#pragma once
// Flushing a file to the disk before it takes its name, so that a crash never leaves that name
// empty or half written: the one seam through which every such flush goes, so that what is
// flushed, and when, can be seen.

#include <cstdint>

namespace tarvelin {

// Flushes a file to the disk (fsync).
using SyncFn = int (*)(int fd);

// Starts writing `length` bytes of the file from `offset` to the disk, without waiting for them: a
// long file written this way as it grows leaves little for the flush that ends it. Only a hint; a
// write that fails is the flush's error.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace tarvelin
