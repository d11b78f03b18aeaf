#include "util/lowercase.hpp"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <vector>
#include <wctype.h>

#include "util/utf8.hpp"

namespace tarvelin {
namespace {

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
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = next_utf8(s, i);
        out.push_back(step.code_point);
        i += step.size;
    }
    return out;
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
            append_utf8(out, 'i');
            append_utf8(out, 0x307);
        } else if (c == kCapitalSigma) {
            append_utf8(out, ends_word(chars, i) ? kFinalSigma : kSmallSigma);
        } else {
            append_utf8(out, simple_lower(c));
        }
    }
    return out;
}

}  // namespace tarvelin
