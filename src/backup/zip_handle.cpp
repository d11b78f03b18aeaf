#include "backup/zip_handle.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

Result<ZipHandle> open_zip(int fd) {
    // The library closes the descriptor it is given once it has opened the archive.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) return fail(os_error_text(errno));
    int code = 0;
    ZipHandle za(zip_fdopen(own.get(), 0, &code));
    if (za) {
        own.release();
        return za;
    }
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
}

}  // namespace tarvelin
