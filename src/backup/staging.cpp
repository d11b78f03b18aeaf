#include "backup/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
// Answers 0 or the errno.
int move_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

// Links an unnamed file into the folder under `name`; 0 or the errno.
int link_unnamed(int fd, int dir_fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

Result<StagedFile> StagedFile::create(int dir_fd, std::string base_name, mode_t mode) {
    UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd.valid()) return StagedFile(dir_fd, std::move(fd), "");
    if (!unnamed_unsupported(errno)) return fail(os_error_text(errno));
    return create_named(dir_fd, std::move(base_name), mode);
}

Result<StagedFile> StagedFile::create_named(int dir_fd, std::string base_name, mode_t mode) {
    for (int i = 0; i < kNameTries; ++i) {
        std::string staging = staging_file_name(base_name, random_suffix());
        UniqueFd fd(::openat(dir_fd, staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            return fail(os_error_text(errno));
        }
        // Best effort: where the file system keeps no locks, a later run leaves the file alone.
        ::flock(fd.get(), LOCK_EX);
        return StagedFile(dir_fd, std::move(fd), std::move(staging));
    }
    return fail(os_error_text(EEXIST));
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!published_ && !staging_.empty() && fd_.valid()) ::unlinkat(dir_fd_, staging_.c_str(), 0);
    fd_.reset();
}

Result<std::string> StagedFile::publish(std::span<const std::string> names, SyncFn sync) {
    if (sync(fd_.get()) != 0) return fail(os_error_text(errno));
    int code = EEXIST;
    for (const auto& name : names) {
        code = staging_.empty() ? link_unnamed(fd_.get(), dir_fd_, name) : move_no_replace(dir_fd_, staging_, name);
        if (code == 0) {
            published_ = true;
            return name;
        }
        if (code != EEXIST) break;
    }
    return fail(os_error_text(code));
}

Status StagedFile::replace(const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ::fsync(fd_.get()) != 0) {
        return fail(os_error_text(errno));
    }
    std::string from = staging_;
    if (from.empty()) {
        // An unnamed file gets a hidden name first: a link cannot replace a file.
        from = staging_file_name(name, random_suffix());
        if (const int code = link_unnamed(fd_.get(), dir_fd_, from); code != 0) return fail(os_error_text(code));
    }
    if (::renameat(dir_fd_, from.c_str(), dir_fd_, name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(dir_fd_, from.c_str(), 0);
        return fail(os_error_text(code));
    }
    published_ = true;
    return {};
}

Result<UniqueFd> anonymous_file(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    if (!unnamed_unsupported(errno)) return fail(os_error_text(errno));
    const std::string path = (folder / staging_file_name("tarvelin-restore.zip", random_suffix())).native();
    UniqueFd named(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!named.valid()) return fail(os_error_text(errno));
    ::unlink(path.c_str());
    return named;
}

void remove_staging_leftovers(const std::filesystem::path& folder, int dir_fd, std::string_view key) {
    for (const auto& name : list_folder(folder).names) {
        if (!is_staging_leftover(name, key)) continue;
        // A staging file still open in a live run is locked; a crashed run's lock died with it.
        const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

}  // namespace tarvelin
