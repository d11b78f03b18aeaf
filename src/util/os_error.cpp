/*
 * Formats an error code as its message followed by its number. The errno form first wraps the
 * value in the generic category.
 */
#include "util/os_error.hpp"

namespace tarvelin {

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int errno_value) { return os_error_text(std::error_code(errno_value, std::generic_category())); }

}  // namespace tarvelin
