#pragma once
// A whole buffer as one raw Deflate stream at level 6, through libdeflate: for a backup entry
// that fits in one piece it is several times faster than zlib at the same level.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvelin {

// Replaces `out` with the compressed stream (final block included); false when the compressor
// cannot be made.
bool deflate_whole(std::string_view input, std::string& out);

// The CRC-32 of ZIP and gzip, continued from `crc` (0 to start).
std::uint32_t crc32_of(std::uint32_t crc, std::string_view bytes);

}  // namespace tarvelin
