#include "util/os_error.hpp"

namespace tarvelin {

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace tarvelin
