#pragma once
// A file written in a folder before it has its final name, so that no reader and no rotation
// ever sees it half written. The folder may be one that others can write too, so every file is
// made exclusively under a fresh name through the folder's descriptor and links are never
// followed: a name planted there in advance is never opened. Where the file system allows it the
// file has no name at all until it is published (a crash leaves nothing); elsewhere it has a
// hidden staging name and is held under a lock for as long as it is open, so that a later run
// can tell a crash's leftover from a file that is still being written.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_sync.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

// Opens a file relative to a folder, as openat does: how the staged files are made, so that a
// file system without unnamed files can be stood in for.
using OpenAtFn = int (*)(int dir_fd, const char* path, int flags, mode_t mode);
int open_at(int dir_fd, const char* path, int flags, mode_t mode);

class StagedFile {
public:
    // An unnamed file where the file system offers one, else one under a staging name of
    // `base_name`.
    static Result<StagedFile> create(int dir_fd, std::string base_name, mode_t mode, OpenAtFn open = open_at);
    static Result<StagedFile> create_named(int dir_fd, std::string base_name, mode_t mode, OpenAtFn open = open_at);
    // For content that must not outlast a crash under a name: an unnamed file, or where the file
    // system offers none, one removed as soon as it is made, whose content goes under a staging
    // name only to be put in place.
    static Result<StagedFile> create_hidden(int dir_fd, std::string base_name, mode_t mode, OpenAtFn open = open_at);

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
    // holds: never replaces one. The name given, or the system's text ("File exists" when every
    // name is taken); the file then stays unpublished.
    Result<std::string> publish(std::span<const std::string> names, SyncFn sync = ::fsync);

    // Gives the file the name `name`, replacing the file (not a folder) that holds it, or a link
    // there (not its target); flushed to the disk with `sync` first when there is one, so that a
    // crash cannot leave that name empty.
    Status replace(const std::string& name, SyncFn sync = ::fsync);

private:
    StagedFile(int dir_fd, UniqueFd fd, std::string staging, OpenAtFn open)
        : dir_fd_(dir_fd), fd_(std::move(fd)), staging_(std::move(staging)), open_(open) {}

    // Gives a file without a name that cannot be linked into the folder (made and removed at
    // once) a staging name, by copying it into a new staged file that takes its place.
    Status take_staging_name();

    int dir_fd_;
    UniqueFd fd_;
    std::string staging_;
    OpenAtFn open_;
    std::string detached_base_;  // set for a file made and removed at once: the base of its copy's name
    bool published_ = false;
};

// A file in `folder` that has no name, so nothing of it outlasts the process: an unnamed file,
// or where the file system offers none, one removed as soon as it is made. Readable by this user
// only.
Result<UniqueFd> anonymous_file(const std::filesystem::path& folder);

// Removes the staging files of archives of this backup key that no live run holds: what a crash
// left behind. Only regular files of `owner` count; nothing else is opened or touched.
void remove_staging_leftovers(const std::filesystem::path& folder, int dir_fd, std::string_view key, uid_t owner);

}  // namespace tarvelin
