#include "actions/text_tail.hpp"

#include <utility>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tarvelin {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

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
    const auto decoded = replace_invalid_utf8(source);
    if (!dropped) return std::string(trim_unicode_ws(decoded));
    return decoded.substr(0, blank_tail_start(decoded));
}

}  // namespace tarvelin
