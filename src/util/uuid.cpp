/*
 * Turns 16 random bytes into a version-4 UUID by setting the version nibble of byte 6 and the
 * variant bits of byte 8, then hex-encodes them without dashes.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <array>

#include "util/hex.hpp"

namespace tarvelin {

std::optional<std::string> uuid_hex() {
    std::array<unsigned char, 16> bytes{};
    // A failed or short read from getrandom gives no identifier rather than bytes that are only
    // partly random.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return to_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace tarvelin
