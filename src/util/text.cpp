#include "util/text.hpp"

#include <cstddef>
#include <cstdint>

#include "util/utf8.hpp"

namespace tarvelin {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length in bytes of the well-formed UTF-8 sequence at the start of `s` and its code point;
// 0 when the bytes there are not one.
std::size_t decode_front(std::string_view s, char32_t& out) {
    if (s.empty()) return 0;
    const Utf8Step step = next_utf8(s, 0);
    if (!step.valid) return 0;
    out = step.code_point;
    return step.size;
}

// Start of the last UTF-8 sequence of `s` (continuation bytes skipped backwards).
std::size_t last_sequence_start(std::string_view s) {
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) {
    char32_t c = 0;
    while (std::size_t n = decode_front(text, c)) {
        if (!is_white_space(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = last_sequence_start(text);
        std::size_t n = decode_front(text.substr(start), c);
        if (n != text.size() - start || !is_white_space(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace tarvelin
