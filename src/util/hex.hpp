#pragma once
// Bytes as lower-case hex digits, and back.
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin {

// Two lower-case hex digits for each byte.
std::string to_hex(std::string_view bytes);

// The bytes of text in to_hex's form; none for any other text.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace tarvelin
