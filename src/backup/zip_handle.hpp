#pragma once
// An open libzip archive, closed without writing when it goes out of scope.
#include <memory>

#include <zip.h>

#include "util/result.hpp"

namespace tarvelin {

struct ZipDiscard {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// The archive in the open file `fd` (from its start, the descriptor left to the caller), with
// the library's error text on failure.
Result<ZipHandle> open_zip(int fd);

}  // namespace tarvelin
