#pragma once
// The parts of a freedesktop.org desktop entry that carry a program's command line.
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

// Whether an entry's string value can hold the text: UTF-8 with no control character other than
// a line break, a carriage return or a tab (which the value escapes).
bool desktop_entry_can_carry(std::string_view text);

// The Exec value that runs exactly these words: each quoted as an Exec argument ('"', '`', '$'
// and '\' escaped, '%' doubled), joined by blanks, then escaped as a string value so that a line
// break stays inside its argument instead of starting a new key.
std::string desktop_exec_value(const std::vector<std::string>& words);

}  // namespace tarvelin
