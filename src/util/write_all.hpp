#pragma once
// Writing a whole buffer to a file descriptor, across short writes and interruptions.
#include <string_view>

namespace tarvelin {

// 0 when every byte was written, else the errno of the failed write (EIO when a write took
// nothing, which would otherwise repeat forever).
int write_all(int fd, std::string_view bytes);

}  // namespace tarvelin
