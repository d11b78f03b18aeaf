#pragma once
// The backup action: a full or incremental ZIP archive of a source folder in a destination
// folder, optionally encrypted, with rotation of older archives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include "runtime/blocking_pool.hpp"

#include "base/action_outcome.hpp"
#include "backup/backup_crypto.hpp"
#include "backup/manifest.hpp"
#include "backup/zip_write.hpp"
#include "model/action.hpp"

namespace tarvelin {

// How a run uses the machine: tests and benchmarks choose other values than the program.
struct BackupTuning {
    unsigned workers = default_zip_workers();
    ScryptCost scrypt;
};

// The whole run, blocking. Every problem is an outcome; nothing throws. The archive appears
// under its name only when complete (encrypted, when there is a password) and never replaces a
// file of that name; a run whose name is taken fails. Staging files that a crashed run of the
// same backup name left in the destination are removed first.
ActionOutcome run_backup(const BackupSpec& spec, const BackupTuning& tuning = {});

// run_backup on the blocking pool.
asio::awaitable<ActionOutcome> action_backup(BlockingPool& blocking, BackupSpec spec);

// Appends every regular file below `folder`, depth first in listing order, following links to
// folders; a folder already on the current descent (a link cycle) is not entered again. An
// entry that cannot be read is passed over.
void walk_source(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Entry name and stat of a file; none when its metadata cannot be read or it was last written
// before 1970.
std::optional<std::pair<std::string, FileStat>> collect_metadata(const std::filesystem::path& path,
                                                                 const std::filesystem::path& source);

// The shortage text when the destination has less free space than 1.2 times `base_need`. A path
// with a drive letter ("X:...") measures its drive, an absolute path the file system that holds
// it; other forms are not measured.
std::optional<std::string> check_free_space(std::string_view dest, std::uint64_t base_need);

// Deletes the oldest archives of the sanitized name beyond `keep` (0: none); the count deleted.
// A listing of the folder that fails, even in part, deletes nothing.
std::uint64_t rotate_backups(const std::filesystem::path& dest, std::string_view sanitized, std::uint32_t keep);

}  // namespace tarvelin
