/*
 * Decodes and encodes UTF-8 by hand. next_utf8 is the one decoding step: it checks each lead byte
 * against allowed lengths and second-byte ranges, and on a fault reports the maximal invalid
 * subpart. find_utf8_fault and replace_invalid_utf8 walk text with it, and append_utf8 writes code
 * points back.
 */
#include "util/utf8.hpp"

namespace tarvelin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Valid range of the second byte for a lead byte (the later continuation bytes are 80..BF).
struct Lead {
    std::size_t size;
    unsigned char lo;
    unsigned char hi;
};

// The narrowed second-byte ranges reject what well-formed UTF-8 excludes. E0 needs A0 or more (no
// overlong three-byte form), ED stops at 9F (no surrogates), F0 starts at 90 and F4 stops at 8F
// (nothing past U+10FFFF). C0, C1 and F5 and above are never leads.
std::optional<Lead> lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
    if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
    if (b >= 0xE1 && b <= 0xEC) return Lead{3, 0x80, 0xBF};
    if (b == 0xED) return Lead{3, 0x80, 0x9F};
    if (b >= 0xEE && b <= 0xEF) return Lead{3, 0x80, 0xBF};
    if (b == 0xF0) return Lead{4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
    if (b == 0xF4) return Lead{4, 0x80, 0x8F};
    return std::nullopt;
}

}  // namespace

Utf8Step next_utf8(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) return {b, 1, true, false};
    const auto lead = lead_of(b);
    if (!lead) return {kReplacement, 1, false, false};
    // 0x7F >> size keeps the lead's payload bits: masks 0x1F, 0x0F and 0x07 for sizes 2, 3 and 4.
    // For C3 A9 this gives 3, then (3 << 6) | 0x29 = U+00E9.
    char32_t cp = b & (0x7F >> lead->size);
    for (std::size_t k = 1; k < lead->size; ++k) {
        // When the text ends inside a sequence, size is the k bytes seen so far and cut_off is
        // set, which lets callers tell incomplete text from invalid bytes.
        if (at + k >= text.size()) return {kReplacement, k, false, true};
        const auto c = static_cast<unsigned char>(text[at + k]);
        const bool ok = k == 1 ? (c >= lead->lo && c <= lead->hi) : (c >= 0x80 && c <= 0xBF);
        // A bad byte at position k gives size k, so that byte is read again as the start of the
        // next step.
        if (!ok) return {kReplacement, k, false, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, lead->size, true, false};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For U+00E9: 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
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

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = next_utf8(text, i);
        // A fault cut off by the end of the text carries no length, so describe_utf8_fault words
        // it as incomplete.
        if (!step.valid) return Utf8Fault{i, step.cut_off ? std::nullopt : std::optional<std::size_t>(step.size)};
        i += step.size;
    }
    return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
    if (!fault.length) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
    return "invalid utf-8 sequence of " + std::to_string(*fault.length) + " bytes from index " +
           std::to_string(fault.index);
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, at);
        if (step.valid) {
            // Valid sequences are copied as their own bytes rather than decoded and encoded again.
            out.append(bytes.substr(at, step.size));
        } else {
            // Each fault, whatever its size, becomes one U+FFFD (EF BF BD), so the output can
            // outgrow the input: a lone 0xFF byte becomes three bytes.
            append_utf8(out, kReplacement);
        }
        at += step.size;
    }
    return out;
}

}  // namespace tarvelin
