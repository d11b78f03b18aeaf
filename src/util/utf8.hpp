#pragma once
// UTF-8 text: reading it character by character, writing characters, its well-formedness with
// the place and kind of the first fault, and replacing what is not well-formed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin {

// One step through UTF-8 text. A fault covers the maximal invalid subpart at that place: the
// bytes that began a sequence that then went wrong, at least one.
struct Utf8Step {
    char32_t code_point = 0;  // U+FFFD for a fault
    std::size_t size = 0;     // bytes taken
    bool valid = false;
    bool cut_off = false;     // a fault because the text ends inside the sequence
};

// The character that begins at `at` (which lies inside the text).
Utf8Step next_utf8(std::string_view text, std::size_t at);

void append_utf8(std::string& out, char32_t code_point);

struct Utf8Fault {
    std::size_t index;                   // first byte of the faulty sequence
    std::optional<std::size_t> length;   // bytes of the invalid sequence; none when cut off at the end
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe_utf8_fault(const Utf8Fault& fault);

// Each maximal invalid subpart becomes U+FFFD; well-formed text comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace tarvelin
