#include "util/lowercase.hpp"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace tarvelin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// C.UTF-8 ships inside the C library itself, so it is always there; towlower_l keeps the
// process's global locale untouched.
locale_t utf8_ctype() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t simple_lower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    const locale_t loc = utf8_ctype();
    if (!loc) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const locale_t loc = utf8_ctype();
    if (!loc) return false;
    const auto w = static_cast<wint_t>(c);
    return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// The characters that the final-sigma rule looks through: the word-internal punctuation that
// Unicode marks case-ignorable, modifier letters and symbols, combining marks and format
// characters of the common blocks.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
        case 0xB4: case 0xB7: case 0xB8: case 0x37A: case 0x384: case 0x385: case 0x387:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027:
            return true;
        default:
            break;
    }
    const struct {
        char32_t first, last;
    } ranges[] = {
        {0x2B0, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x1AB0, 0x1AFF}, {0x1D2C, 0x1D6A},
        {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20F0},
        {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
    };
    for (const auto& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    while (i < s.size()) {
        const std::uint8_t b = byte(i);
        std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        std::size_t n = 1;
        while (len > 1 && n < len && i + n < s.size() && (byte(i + n) & 0xC0) == 0x80) {
            c = (c << 6) | (byte(i + n) & 0x3F);
            ++n;
        }
        // Over-long forms, surrogates and values past U+10FFFF are not well-formed either.
        const bool ok = len != 0 && n == len && !(len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) &&
                        !(len == 4 && (c < 0x10000 || c > 0x10FFFF));
        out.push_back(ok ? c : kReplacement);
        i += ok ? len : std::max<std::size_t>(n, 1);
    }
    return out;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A capital sigma ends a word when a cased letter comes before it and none after it, looking
// through case-ignorable characters on both sides.
bool ends_word(const std::vector<char32_t>& text, std::size_t at) {
    std::size_t i = at;
    bool cased_before = false;
    while (i > 0) {
        const char32_t c = text[--i];
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = at + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k])) continue;
        return !is_cased(text[k]);
    }
    return true;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(simple_lower(static_cast<unsigned char>(c)));
        return out;
    }
    const std::vector<char32_t> chars = decode(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == 0x130) {
            encode('i', out);
            encode(0x307, out);
        } else if (c == kCapitalSigma) {
            encode(ends_word(chars, i) ? kFinalSigma : kSmallSigma, out);
        } else {
            encode(simple_lower(c), out);
        }
    }
    return out;
}

}  // namespace tarvelin
