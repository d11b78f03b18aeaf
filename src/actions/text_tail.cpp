#include "actions/text_tail.hpp"

#include <utility>

#include "util/text.hpp"

namespace tarvelin {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `at`, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& bad) {
    const auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= s.size()) {
            bad = i;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(s[at + i]);
        const bool fits = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

bool has_content(std::string_view bytes) { return !trim_unicode_ws(bytes).empty(); }

// Start of the trailing blank run.
std::size_t blank_tail_start(std::string_view bytes) {
    auto trimmed = trim_unicode_ws(bytes);
    if (trimmed.empty()) return 0;
    return static_cast<std::size_t>(trimmed.data() - bytes.data()) + trimmed.size();
}

// Position near `cut` that does not split a character.
std::size_t char_boundary(std::string_view bytes, std::size_t cut) {
    for (int moved = 0; moved < 3 && cut < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[cut]));
         ++moved) {
        ++cut;
    }
    return cut;
}

// Bytes at the end that may still become a character when the stream goes on.
std::size_t unfinished_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if (is_continuation(byte)) continue;
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t bad = 0;
        const auto length = sequence_length(bytes, at, bad);
        if (length) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            out.append("\xEF\xBF\xBD");
            at += bad;
        }
    }
    return out;
}

std::string tail_chars(std::string_view text, std::size_t count) {
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen < count; ++seen) {
        do {
            --at;
        } while (at > 0 && is_continuation(static_cast<unsigned char>(text[at])));
    }
    return std::string(text.substr(at));
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        do {
            ++at;
        } while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at])));
    }
    return std::string(text.substr(0, at));
}

void OutputTail::append(std::string_view bytes) {
    bytes_.append(bytes);
    if (bytes_.size() > 2 * keep_) compact();
}

void OutputTail::compact() {
    // An unfinished character at the end is judged once it is complete.
    const std::string unfinished = bytes_.substr(bytes_.size() - unfinished_tail(bytes_));
    bytes_.resize(bytes_.size() - unfinished.size());
    if (!held_.empty() && has_content(bytes_)) {
        // The blank run has ended: what came before it is now far from the end.
        held_.clear();
        dropped_content_ = true;
    }
    const std::string_view all(bytes_);
    const auto blank_start = blank_tail_start(all);
    // Keeps the last keep_ bytes of `part`, noting whether content went with the cut.
    auto keep_end_of = [&](std::string_view part) {
        if (part.size() <= keep_) return std::string(part);
        const auto cut = char_boundary(part, part.size() - keep_);
        dropped_content_ = dropped_content_ || has_content(part.substr(0, cut));
        return std::string(part.substr(cut));
    };
    if (all.size() - blank_start <= keep_) {
        bytes_ = keep_end_of(all.substr(0, blank_start)) + std::string(all.substr(blank_start)) + unfinished;
        return;
    }
    // A long blank run at the end: if the stream ends blank, the content before it is the text.
    if (blank_start > 0) held_ = keep_end_of(all.substr(0, blank_start));
    const auto blanks = all.substr(blank_start);
    bytes_ = std::string(blanks.substr(char_boundary(blanks, blanks.size() - keep_))) + unfinished;
}

std::string OutputTail::text() const {
    bool dropped = dropped_content_;
    std::string_view source = bytes_;
    if (!held_.empty()) {
        if (has_content(bytes_)) {
            dropped = true;
        } else {
            source = held_;
        }
    }
    const auto decoded = utf8_lossy(source);
    if (!dropped) return std::string(trim_unicode_ws(decoded));
    return decoded.substr(0, blank_tail_start(decoded));
}

}  // namespace tarvelin
