#pragma once
// The argument line of a program the user names.
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

// Splits an argument line at blanks and tabs outside double quotes. Quotes are dropped and make
// their argument present even when empty; there is no escape character.
std::vector<std::string> split_args(std::string_view line);

}  // namespace tarvelin
