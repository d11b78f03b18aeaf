#pragma once
// The text of an operating-system error as the program reports it: the system's message, then
// " (os error N)".
#include <string>
#include <system_error>

namespace tarvelin {

std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int errno_value);

}  // namespace tarvelin
