#pragma once
// An open libzip archive, closed without writing when it goes out of scope.
#include <filesystem>
#include <memory>

#include <zip.h>

#include "util/result.hpp"

namespace tarvelin {

struct ZipDiscard {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// zip_open with the library's error text on failure.
Result<ZipHandle> open_zip(const std::filesystem::path& path, int flags);

}  // namespace tarvelin
