#pragma once
// Small text helpers shared by the modules.
#include <string_view>

namespace tarvelin {

// Removes leading and trailing characters with the Unicode White_Space property (blank, tab,
// line breaks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not well-formed UTF-8 are kept as they are.
std::string_view trim_unicode_ws(std::string_view text);

}  // namespace tarvelin
