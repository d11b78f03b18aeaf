#pragma once
// Which key a source's archives, baseline and rotation set carry in a destination folder. Two
// sources can share a sanitized backup name (x/data and y/data, or "a b" and "a_b"), and two
// machines can back up one path into one shared folder (a NAS); the first of them to run into a
// folder holds the plain name there, recorded in a hidden file beside the archives, and the others
// get the name with a short hash of their path. So the one source of a destination keeps the plain
// names, and no run reads another source's baseline or rotates away its archives.
//
// The record holds the machine's id, a line break and the source's canonical path; a machine
// without an id records the path alone, as every machine did before machines were told apart.
// Such a record is taken by the first machine with an id that runs that path, and rewritten with
// its id.
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/file_owner.hpp"
#include "backup/staging.hpp"
#include "util/result.hpp"

namespace tarvelin {

// The key of `source` (which exists) on the machine `machine` (empty: one without an id) in the
// destination folder `dir_fd`, recorded for it through `calls` when no source holds it yet. A
// record that is not a regular file of `owner` holds its key for someone else. Fails with the
// system's text when the record cannot be written.
Result<std::string> claim_backup_key(int dir_fd, const std::filesystem::path& source, std::string_view sanitized,
                                     std::string_view machine, const FileOwner& owner, const FileCalls& calls);

}  // namespace tarvelin
