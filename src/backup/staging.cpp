#include "backup/staging.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include "backup/file_io.hpp"
#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "util/unique_fd.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr int kNameTries = 100;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// One generator for the process, seeded once from the system's entropy: a std::random_device
// made for every name cost more than the rest of a small file's restore. The names need only
// differ; one planted in advance is passed by for another.
std::string random_suffix() {
    // One case only: a file system that ignores case would see fewer names.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex mutex;
    static std::mt19937_64 engine = [] {
        std::random_device random;
        std::seed_seq seed{random(), random(), random(), random(), random(), random(), random(), random()};
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string suffix(kStagingRandomLength, '\0');
    const std::lock_guard lock(mutex);
    for (char& c : suffix) c = kAlphabet[pick(engine)];
    return suffix;
}

bool unnamed_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

struct NewFile {
    UniqueFd fd;
    std::string name;
};

// A new file under a fresh staging name of `base_name`; a name someone else holds (a planted
// link too) is passed by for another.
Result<NewFile> create_exclusive(int dir_fd, const std::string& base_name, mode_t mode, OpenAtFn open) {
    for (int i = 0; i < kNameTries; ++i) {
        std::string name = staging_file_name(base_name, random_suffix());
        UniqueFd fd(open(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.valid()) return NewFile{std::move(fd), std::move(name)};
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

// A file that has no name: unnamed (it can be linked into the folder later), or made under a fresh
// name and removed at once (it cannot).
struct Nameless {
    UniqueFd fd;
    bool linkable = false;
};

Result<Nameless> create_nameless(int dir_fd, const std::string& base_name, mode_t mode, const FileCalls& calls) {
    UniqueFd fd(calls.open(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd.valid()) return Nameless{std::move(fd), true};
    if (!unnamed_unsupported(errno)) return fail(os_error_text(errno));
    auto made = create_exclusive(dir_fd, base_name, mode, calls.open);
    if (!made) return fail(made.error());
    if (calls.unlink(dir_fd, made->name.c_str(), 0) != 0) return fail(os_error_text(errno));
    return Nameless{std::move(made->fd), false};
}

// What file systems without the call answer for it: FUSE, vfat, SMB and WebDAV mounts.
bool lacks_no_replace_rename(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }
bool lacks_hard_links(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

// On FUSE a removed file that is still open only takes another name (".fuse_hidden…"), and some
// file systems there lose its content then (fusefat): a hidden file keeps its staging name there.
bool removal_renames(int dir_fd, const FileCalls& calls) {
    struct statfs st {};
    return calls.fs_stat(dir_fd, &st) == 0 && st.f_type == FUSE_SUPER_MAGIC;
}

// True when `name` in the folder is the file open as `fd`.
bool names_file(int dir_fd, const std::string& name, int fd) {
    struct stat named {}, opened {};
    return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Gives the staged name the final one without replacing anything: a no-replace rename, else a
// new link and the removal of the staging name, else, where the file system has neither, a plain
// rename over an empty file that reserved the final name, made exclusively (so that no link is
// followed and no other run takes the name between). Answers 0 or the errno.
int move_no_replace(int dir_fd, const std::string& from, const std::string& to, const FileCalls& calls) {
    if (calls.rename_no_replace(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return 0;
    if (!lacks_no_replace_rename(errno)) return errno;
    if (calls.link(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) {
        calls.unlink(dir_fd, from.c_str(), 0);
        return 0;
    }
    if (!lacks_hard_links(errno)) return errno;
    const UniqueFd reserved(calls.open(dir_fd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!reserved.valid()) return errno;
    // The reservation is locked until the file is renamed over it, as a staging file is while it
    // is open: a later run removes an empty one only once its lock is free, that is once the run
    // that made it is gone. A run that took the lock between the create and this one has removed
    // it; the name is then given up as if taken.
    ::flock(reserved.get(), LOCK_EX);
    if (!names_file(dir_fd, to, reserved.get())) return EEXIST;
    if (calls.rename(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return 0;
    const int code = errno;
    calls.unlink(dir_fd, to.c_str(), 0);
    return code;
}

// Links an unnamed file into the folder under `name`; 0 or the errno.
int link_unnamed(int fd, int dir_fd, const std::string& name, const FileCalls& calls) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return calls.link(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int open_at(int dir_fd, const char* path, int flags, mode_t mode) { return ::openat(dir_fd, path, flags, mode); }

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to) { return ::renameat(from_dir, from, to_dir, to); }

int unlink_at(int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); }

int fs_stat(int fd, struct statfs* st) { return ::fstatfs(fd, st); }

Result<StagedFile> StagedFile::create(int dir_fd, std::string base_name, mode_t mode, const FileCalls& calls) {
    UniqueFd fd(calls.open(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd.valid()) return StagedFile(dir_fd, std::move(fd), "", calls);
    if (!unnamed_unsupported(errno)) return fail(os_error_text(errno));
    return create_named(dir_fd, std::move(base_name), mode, calls);
}

Result<StagedFile> StagedFile::create_named(int dir_fd, std::string base_name, mode_t mode, const FileCalls& calls) {
    auto made = create_exclusive(dir_fd, base_name, mode, calls.open);
    if (!made) return fail(made.error());
    // Best effort: where the file system keeps no locks, a later run leaves the file alone.
    ::flock(made->fd.get(), LOCK_EX);
    return StagedFile(dir_fd, std::move(made->fd), std::move(made->name), calls);
}

Result<StagedFile> StagedFile::create_hidden(int dir_fd, std::string base_name, mode_t mode, const FileCalls& calls) {
    if (removal_renames(dir_fd, calls)) return create(dir_fd, std::move(base_name), mode, calls);
    auto made = create_nameless(dir_fd, base_name, mode, calls);
    if (!made) return fail(made.error());
    StagedFile file(dir_fd, std::move(made->fd), "", calls);
    if (!made->linkable) file.detached_base_ = std::move(base_name);
    return file;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!published_ && !staging_.empty() && fd_.valid()) calls_.unlink(dir_fd_, staging_.c_str(), 0);
    fd_.reset();
}

Status StagedFile::take_staging_name() {
    if (detached_base_.empty()) return {};
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(os_error_text(errno));
    auto copy = create_named(dir_fd_, detached_base_, 0600, calls_);
    if (!copy) return fail(copy.error());
    if (auto moded = set_mode(copy->fd(), st.st_mode & 07777); !moded) return moded;
    std::string buffer(kCopyBuffer, '\0');
    const auto size = static_cast<std::uint64_t>(st.st_size);
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        const auto got = pread_full(fd_.get(), buffer.data(), want, at);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        if (auto written = write_full(copy->fd(), std::string_view(buffer.data(), *got)); !written) return written;
        at += *got;
    }
    // The copy is this file from now on; the nameless one goes.
    fd_ = std::move(copy->fd_);
    staging_ = std::move(copy->staging_);
    detached_base_.clear();
    return {};
}

Result<std::string> StagedFile::publish(std::span<const std::string> names, SyncFn sync) {
    if (auto named = take_staging_name(); !named) return fail(named.error());
    if (sync(fd_.get()) != 0) return fail(os_error_text(errno));
    int code = EEXIST;
    for (const auto& name : names) {
        code = staging_.empty() ? link_unnamed(fd_.get(), dir_fd_, name, calls_)
                                : move_no_replace(dir_fd_, staging_, name, calls_);
        if (code == 0) {
            published_ = true;
            return name;
        }
        if (code != EEXIST) break;
    }
    return fail(os_error_text(code));
}

Status StagedFile::replace(const std::string& name, SyncFn sync) {
    if (auto named = take_staging_name(); !named) return named;
    struct stat st {};
    if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && sync(fd_.get()) != 0) {
        return fail(os_error_text(errno));
    }
    std::string from = staging_;
    if (from.empty()) {
        // An unnamed file gets a hidden name first: a link cannot replace a file.
        from = staging_file_name(name, random_suffix());
        if (const int code = link_unnamed(fd_.get(), dir_fd_, from, calls_); code != 0) {
            return fail(os_error_text(code));
        }
    }
    if (calls_.rename(dir_fd_, from.c_str(), dir_fd_, name.c_str()) != 0) {
        const int code = errno;
        calls_.unlink(dir_fd_, from.c_str(), 0);
        return fail(os_error_text(code));
    }
    published_ = true;
    return {};
}

Result<UniqueFd> anonymous_file(const std::filesystem::path& folder) {
    const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(os_error_text(errno));
    auto made = create_nameless(dir.get(), "tarvelin-restore.zip", 0600, FileCalls{});
    if (!made) return fail(made.error());
    return std::move(made->fd);
}

Status set_mode(int fd, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    if ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0) return {};
    return fail(os_error_text(errno));
}

namespace {

// Removes `name` from the folder when it is a regular file of `owner` that no live run holds
// (`empty_only`: and that is empty). Files are renamed over a held name only by the run that holds
// its lock, so the name checked under the lock stays the file checked until it is removed.
void remove_unheld(int dir_fd, const std::string& name, const FileOwner& owner, bool empty_only) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !owner.owns(st)) return;
    if (empty_only && st.st_size != 0) return;
    // A file still open in a live run is locked; a crashed run's lock died with it.
    const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    // The name may have been given another file between the look and the lock.
    if (::fstat(fd.get(), &st) != 0 || !owner.owns(st) || (empty_only && st.st_size != 0)) return;
    if (names_file(dir_fd, name, fd.get())) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

std::optional<uid_t> probe_owner(int dir_fd, const FileCalls& calls) {
    const auto probe = StagedFile::create_named(dir_fd, probe_file_name(), 0600, calls);
    struct stat st {};
    if (!probe || ::fstat(probe->fd(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

void remove_staging_leftover(int dir_fd, const std::string& name, const FileOwner& owner) {
    remove_unheld(dir_fd, name, owner, false);
}

void remove_staging_leftovers(const std::filesystem::path& folder, int dir_fd, std::string_view key,
                              const FileOwner& owner) {
    for (const auto& name : list_folder(folder).names) {
        if (is_staging_leftover(name, key)) {
            remove_unheld(dir_fd, name, owner, false);
        } else if (is_rotation_member(name, key)) {
            // An archive is never empty: an empty file under its name is a name reserved for one
            // (where the file system can only rename over it) by a run killed before the rename.
            remove_unheld(dir_fd, name, owner, true);
        }
    }
}

}  // namespace tarvelin
