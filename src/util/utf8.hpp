#pragma once
// Well-formedness of UTF-8 text, with the place and kind of the first fault.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin {

struct Utf8Fault {
    std::size_t index;                   // first byte of the faulty sequence
    std::optional<std::size_t> length;   // bytes of the invalid sequence; none when cut off at the end
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe_utf8_fault(const Utf8Fault& fault);

// Each invalid sequence becomes U+FFFD; well-formed text comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace tarvelin
