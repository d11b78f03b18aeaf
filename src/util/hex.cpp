/*
 * Converts bytes to two lower-case hex digits each and back. from_hex accepts only the exact form
 * that to_hex writes.
 */
#include "util/hex.hpp"

namespace tarvelin {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits give -1 too, so from_hex refuses "AB" even though it names a valid byte.
    return -1;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // The cast keeps a byte above 0x7F in 0..255, so both halves index kDigits within 0..15.
        // For example, 0xAB gives 'a' then 'b'.
        const auto b = static_cast<unsigned char>(c);
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

std::optional<std::string> from_hex(std::string_view text) {
    // An odd length is refused before the loop, which keeps text[i + 1] inside the text.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit_value(text[i]), low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

}  // namespace tarvelin
