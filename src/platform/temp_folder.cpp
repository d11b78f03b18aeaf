#include "platform/temp_folder.hpp"

#include <system_error>

namespace tarvelin {

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : path;
}

}  // namespace tarvelin
