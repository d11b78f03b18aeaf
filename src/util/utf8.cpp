#include "util/utf8.hpp"

namespace tarvelin {
namespace {

// Valid range of the second byte for a lead byte (the later continuation bytes are 80..BF).
struct Lead {
    std::size_t size;
    unsigned char lo;
    unsigned char hi;
};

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

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const auto lead = lead_of(b);
        if (!lead) return Utf8Fault{i, 1};
        for (std::size_t k = 1; k < lead->size; ++k) {
            if (i + k >= text.size()) return Utf8Fault{i, std::nullopt};
            const auto c = static_cast<unsigned char>(text[i + k]);
            const bool ok = k == 1 ? (c >= lead->lo && c <= lead->hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return Utf8Fault{i, k};
        }
        i += lead->size;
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
    while (auto fault = find_utf8_fault(bytes)) {
        out.append(bytes.substr(0, fault->index));
        out += "\xEF\xBF\xBD";
        bytes.remove_prefix(fault->length ? fault->index + *fault->length : bytes.size());
    }
    out.append(bytes);
    return out;
}

}  // namespace tarvelin
