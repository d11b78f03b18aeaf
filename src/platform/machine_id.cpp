/*
 * Derives this program's machine id by keying HMAC-SHA256 with the /etc/machine-id text over a
 * fixed application string, then keeping the first 16 digest bytes as 32 hex digits; machine_id
 * caches the result for the process's life.
 */
#include "platform/machine_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <fstream>
#include <iterator>

#include "util/hex.hpp"

namespace tarvelin {
namespace {

// Hex digits in an id, so half as many bytes of digest are kept.
constexpr std::size_t kIdLength = 32;
// What the machine's id is the key of a hash of: this program's own text, so that its ids match
// no other program's.
constexpr std::string_view kAppText = "tarvelin backup source machine";

}  // namespace

bool is_machine_id(std::string_view text) {
    return text.size() == kIdLength && from_hex(text).has_value();
}

std::optional<std::string> app_machine_id(std::string_view id_file_text) {
    // Only one trailing line break is dropped; a second one, or a carriage return, makes the id
    // invalid.
    if (id_file_text.ends_with('\n')) id_file_text.remove_suffix(1);
    if (!is_machine_id(id_file_text)) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const auto* text = reinterpret_cast<const unsigned char*>(kAppText.data());
    if (HMAC(EVP_sha256(), id_file_text.data(), static_cast<int>(id_file_text.size()), text, kAppText.size(),
             digest.data(), &length) == nullptr ||
        length < kIdLength / 2) {
        return std::nullopt;
    }
    return to_hex({reinterpret_cast<const char*>(digest.data()), kIdLength / 2});
}

const std::string& machine_id() {
    static const std::string id = [] {
        std::ifstream in("/etc/machine-id", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A missing or malformed file leaves the id empty, and that empty id is cached like any
        // other.
        return app_machine_id(text).value_or("");
    }();
    return id;
}

}  // namespace tarvelin
