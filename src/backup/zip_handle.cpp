#include "backup/zip_handle.hpp"

#include <string>

namespace tarvelin {

Result<ZipHandle> open_zip(const std::filesystem::path& path, int flags) {
    int code = 0;
    ZipHandle za(zip_open(path.c_str(), flags, &code));
    if (za) return za;
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
}

}  // namespace tarvelin
