#pragma once
// Flushing a file to the disk before it takes its name, so that a crash never leaves that name
// empty or half written: the one seam through which every such flush goes, so that what is
// flushed, and when, can be seen.

namespace tarvelin {

// Flushes a file to the disk (fsync).
using SyncFn = int (*)(int fd);

}  // namespace tarvelin
