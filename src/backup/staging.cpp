#include "backup/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "util/unique_fd.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr int kNameTries = 100;

std::string random_suffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string suffix(6, '\0');
    for (char& c : suffix) c = kAlphabet[pick(random)];
    return suffix;
}

bool unnamed_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// Gives the staged name the final one without replacing anything: a no-replace rename, or a
// new link and the removal of the staging name where the file system has no such rename.
Status move_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return fail(os_error_text(errno));
    ::unlinkat(dir_fd, from.c_str(), 0);
    return {};
}

}  // namespace

Result<StagedFile> StagedFile::create(int dir_fd, std::string final_name, mode_t mode) {
    UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd.valid()) return StagedFile(dir_fd, std::move(fd), std::move(final_name), "");
    if (!unnamed_unsupported(errno)) return fail(os_error_text(errno));
    return create_named(dir_fd, std::move(final_name), mode);
}

Result<StagedFile> StagedFile::create_named(int dir_fd, std::string final_name, mode_t mode) {
    for (int i = 0; i < kNameTries; ++i) {
        std::string staging = staging_file_name(final_name, random_suffix());
        UniqueFd fd(::openat(dir_fd, staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return fail(os_error_text(errno));
        }
        // Best effort: where the file system keeps no locks, a later run leaves the file alone.
        ::flock(fd.get(), LOCK_EX);
        return StagedFile(dir_fd, std::move(fd), std::move(final_name), std::move(staging));
    }
    return fail(os_error_text(EEXIST));
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!published_ && !staging_.empty() && fd_.valid()) ::unlinkat(dir_fd_, staging_.c_str(), 0);
    fd_.reset();
}

Status StagedFile::publish() {
    if (::fsync(fd_.get()) != 0) return fail(os_error_text(errno));
    if (staging_.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, final_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return fail(os_error_text(errno));
        }
    } else if (auto moved = move_no_replace(dir_fd_, staging_, final_); !moved) {
        return moved;
    }
    published_ = true;
    return {};
}

void remove_staging_leftovers(const std::filesystem::path& folder, int dir_fd, std::string_view sanitized) {
    for (const auto& name : list_folder(folder).names) {
        if (!is_staging_leftover(name, sanitized)) continue;
        // A staging file still open in a live run is locked; a crashed run's lock died with it.
        const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

}  // namespace tarvelin
