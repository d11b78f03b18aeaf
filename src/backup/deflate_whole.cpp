#include "backup/deflate_whole.hpp"

#include <memory>

#include <libdeflate.h>

namespace tarvelin {
namespace {

constexpr int kLevel = 6;

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

}  // namespace

bool deflate_whole(std::string_view input, std::string& out) {
    // One per thread, made at its first entry: making one costs more than compressing a small file.
    thread_local const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(kLevel));
    if (!compressor) return false;
    out.resize(libdeflate_deflate_compress_bound(compressor.get(), input.size()));
    // The bound always leaves room, so the result is never 0.
    out.resize(libdeflate_deflate_compress(compressor.get(), input.data(), input.size(), out.data(), out.size()));
    return !out.empty();
}

std::uint32_t crc32_of(std::uint32_t crc, std::string_view bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace tarvelin
