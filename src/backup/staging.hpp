#pragma once
// A file written in a folder before it has its final name, so that no reader and no rotation
// ever sees it half written. Where the file system allows it the file has no name at all until
// it is published (a crash leaves nothing); elsewhere it has a hidden staging name and is held
// under a lock for as long as it is open, so that a later run can tell a crash's leftover from
// a file that is still being written. Publishing never replaces an existing file.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

class StagedFile {
public:
    // An unnamed file where the file system offers one, else a named one.
    static Result<StagedFile> create(int dir_fd, std::string final_name, mode_t mode);
    static Result<StagedFile> create_named(int dir_fd, std::string final_name, mode_t mode);

    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    int fd() const { return fd_.get(); }
    // The staging name; empty for an unnamed file.
    const std::string& staging_name() const { return staging_; }

    // Closes and removes the file unless it was published.
    void discard();

    // Flushes the file to the disk and gives it its final name. Fails with the system's text,
    // "File exists" when the name is taken; the file then stays unpublished.
    Status publish();

private:
    StagedFile(int dir_fd, UniqueFd fd, std::string final_name, std::string staging)
        : dir_fd_(dir_fd), fd_(std::move(fd)), final_(std::move(final_name)), staging_(std::move(staging)) {}

    int dir_fd_;
    UniqueFd fd_;
    std::string final_;
    std::string staging_;
    bool published_ = false;
};

// Removes the staging files of archives of this sanitized name that no live run holds: what a
// crash left behind.
void remove_staging_leftovers(const std::filesystem::path& folder, int dir_fd, std::string_view sanitized);

}  // namespace tarvelin
