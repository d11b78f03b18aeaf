/*
 * Finds the system temporary folder and a private runtime folder, and opens a folder only when it
 * is a real directory owned by a given user, making it first if it is missing.
 */
#include "platform/temp_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "util/os_error.hpp"

namespace tarvelin {

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    // Any error from the library lookup falls back to "/tmp".
    return ec ? std::filesystem::path("/tmp") : path;
}

std::optional<std::filesystem::path> private_runtime_folder(uid_t user) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return std::nullopt;
    struct stat info {};
    // Mode 0700 passes; 0750 fails because 0750 & 077 is 050.
    if (::stat(runtime, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user || (info.st_mode & 077) != 0)
        return std::nullopt;
    return std::filesystem::path(runtime);
}

Result<OwnFolder> open_own_folder(const std::filesystem::path& folder, uid_t owner) {
    std::error_code ec;
    // Errors here are ignored; a parent that is truly missing makes the mkdir below fail with its
    // own reason.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is accepted: an existing name is checked by the open and fstat below instead of being
    // trusted.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot be made: " + os_error_text(errno));
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) return fail("is a link or no folder");
        return fail("cannot be opened: " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("cannot be read: " + os_error_text(errno));
    if (info.st_uid != owner) return fail("belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    return OwnFolder{std::move(fd), static_cast<mode_t>(info.st_mode & 07777)};
}

}  // namespace tarvelin
