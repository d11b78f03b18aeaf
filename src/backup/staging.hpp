#pragma once
// A file written in a folder before it has its final name, so that no reader and no rotation
// ever sees it half written. The folder may be one that others can write too, so every file is
// made exclusively under a fresh name through the folder's descriptor and links are never
// followed: a name planted there in advance is never opened. Where the file system allows it the
// file has no name at all until it is published (a crash leaves nothing); elsewhere it has a
// hidden staging name and is held under a lock for as long as it is open, so that a later run
// can tell a crash's leftover from a file that is still being written.
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/file_owner.hpp"
#include "platform/file_sync.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

// The calls that make staged files and put them in place, as the system calls of their names do,
// so that a file system without unnamed files, no-replace renames or hard links, or one in user
// space (FUSE), can be stood in for.
using OpenAtFn = int (*)(int dir_fd, const char* path, int flags, mode_t mode);
using RenameAtFn = int (*)(int from_dir, const char* from, int to_dir, const char* to);
using LinkAtFn = int (*)(int from_dir, const char* from, int to_dir, const char* to, int flags);
using UnlinkAtFn = int (*)(int dir_fd, const char* path, int flags);
using FsStatFn = int (*)(int fd, struct statfs* st);
int open_at(int dir_fd, const char* path, int flags, mode_t mode);
// renameat2 with RENAME_NOREPLACE.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);
int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags);
int rename_at(int from_dir, const char* from, int to_dir, const char* to);
int unlink_at(int dir_fd, const char* path, int flags);
int fs_stat(int fd, struct statfs* st);

struct FileCalls {
    OpenAtFn open = open_at;
    RenameAtFn rename_no_replace = rename_no_replace_at;
    LinkAtFn link = link_at;
    RenameAtFn rename = rename_at;
    UnlinkAtFn unlink = unlink_at;
    FsStatFn fs_stat = tarvelin::fs_stat;
};

class StagedFile {
public:
    // An unnamed file where the file system offers one, else one under a staging name of
    // `base_name`.
    static Result<StagedFile> create(int dir_fd, std::string base_name, mode_t mode, const FileCalls& calls = {});
    static Result<StagedFile> create_named(int dir_fd, std::string base_name, mode_t mode,
                                           const FileCalls& calls = {});
    // For content that must not outlast a crash under a name: an unnamed file, or where the file
    // system offers none, one removed as soon as it is made, whose content goes under a staging
    // name only to be put in place. On FUSE, where a removed file that is open keeps a name of
    // its own anyway, a file under a staging name.
    static Result<StagedFile> create_hidden(int dir_fd, std::string base_name, mode_t mode,
                                            const FileCalls& calls = {});

    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    int fd() const { return fd_.get(); }
    // The staging name; empty for a file without a name.
    const std::string& staging_name() const { return staging_; }

    // Closes and removes the file unless it was published.
    void discard();

    // Flushes the file to the disk with `sync`, then gives it the first of `names` that no file
    // holds: never replaces one. Where the file system has neither a no-replace rename nor hard
    // links (FUSE, vfat, SMB and WebDAV mounts), the name is first reserved by an empty file made
    // exclusively, and the file renamed over it, so that no other run can take it meanwhile. The
    // name given, or the system's text ("File exists" when every name is taken); the file then
    // stays unpublished.
    Result<std::string> publish(std::span<const std::string> names, SyncFn sync = ::fsync);

    // Gives the file the name `name`, replacing the file (not a folder) that holds it, or a link
    // there (not its target); flushed to the disk with `sync` first when there is one, so that a
    // crash cannot leave that name empty.
    Status replace(const std::string& name, SyncFn sync = ::fsync);

private:
    StagedFile(int dir_fd, UniqueFd fd, std::string staging, const FileCalls& calls)
        : dir_fd_(dir_fd), fd_(std::move(fd)), staging_(std::move(staging)), calls_(calls) {}

    // Gives a file without a name that cannot be linked into the folder (made and removed at
    // once) a staging name, by copying it into a new staged file that takes its place.
    Status take_staging_name();

    int dir_fd_;
    UniqueFd fd_;
    std::string staging_;
    FileCalls calls_;
    std::string detached_base_;  // set for a file made and removed at once: the base of its copy's name
    bool published_ = false;
};

// A file in `folder` that has no name, so nothing of it outlasts the process: an unnamed file,
// or where the file system offers none, one removed as soon as it is made. Readable by this user
// only.
Result<UniqueFd> anonymous_file(const std::filesystem::path& folder);

// Gives the file the permission bits `mode`. Bits that are so already are not set again: a file
// system whose modes are fixed (FAT through FUSE answers ENOSYS) keeps working.
Status set_mode(int fd, mode_t mode);

// The owner the file system gives a fresh file of this process in the folder, made and removed at
// once (a name planted in the folder is never opened): the user's own, or where the mount maps
// owners, the one it shows (FileOwner). None when the folder takes no new file.
std::optional<uid_t> probe_owner(int dir_fd, const FileCalls& calls = {});

// Removes the staging file `name` of the folder unless a live run holds it: what a crash left
// behind. Only a regular file of `owner` goes; nothing else is opened or touched.
void remove_staging_leftover(int dir_fd, const std::string& name, const FileOwner& owner);

// Removes the staging files of archives of this backup key that are such leftovers, and the empty
// files under its archives' names that a run killed after reserving a name left (none is held).
void remove_staging_leftovers(const std::filesystem::path& folder, int dir_fd, std::string_view key,
                              const FileOwner& owner);

}  // namespace tarvelin
