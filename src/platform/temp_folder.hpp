#pragma once
// The system's temporary folder, and folders of one user's own in it or in the user's runtime
// folder.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

// $TMPDIR (or TMP, TEMP, TEMPDIR) when it names a folder, else "/tmp".
std::filesystem::path temp_folder();

// $XDG_RUNTIME_DIR when it is an absolute folder of `user` that no one else may enter.
std::optional<std::filesystem::path> private_runtime_folder(uid_t user);

struct OwnFolder {
    UniqueFd fd;
    mode_t mode = 0;  // its permission bits
};

// Opens `folder`, making it (readable by its owner only, with any missing parent) when it is not
// there. Every name may be planted where others can write, so the name itself is never followed:
// it fails, with the reason, when it is a link or no folder, or belongs to another user than
// `owner`. Whether others may use it is the caller's question (see `mode`).
Result<OwnFolder> open_own_folder(const std::filesystem::path& folder, uid_t owner);

}  // namespace tarvelin
