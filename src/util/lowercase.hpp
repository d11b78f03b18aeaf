#pragma once
// Full Unicode lower-casing of UTF-8 text, for comparing names without regard to case.
#include <string>
#include <string_view>

namespace tarvelin {

// Every character's lower-case form: the simple mappings of the Unicode database (taken from
// the C library's C.UTF-8 locale, which carries all of them), plus the two that full
// lower-casing adds: U+0130 becomes "i" with a combining dot above, and a capital sigma at the
// end of a word becomes the final sigma. Bytes that are not well-formed UTF-8 become U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace tarvelin
