#pragma once
// Files that hold secrets are kept from everyone but their owner.
#include <sys/types.h>

namespace tarvelin {

// Gives an open file `mode` when it grants its group or others any right. A file that grants
// them none is left as it is, without the call that file systems of fixed modes (FAT through
// FUSE) refuse. Answers 0 or the errno value.
int keep_to_owner(int fd, mode_t mode);

}  // namespace tarvelin
