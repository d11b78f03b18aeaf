#pragma once
// The backup action: a full or incremental ZIP archive of a source folder in a destination
// folder, optionally encrypted, with rotation of older archives.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include "runtime/blocking_pool.hpp"

#include "model/action_outcome.hpp"
#include "backup/backup_crypto.hpp"
#include "backup/backup_manifest.hpp"
#include "backup/staging.hpp"
#include "backup/zip_write.hpp"
#include "clock/clock.hpp"
#include "model/action.hpp"
#include "platform/disk_space.hpp"

namespace tarvelin {

// How a run uses the machine: tests and benchmarks choose other values than the program.
struct BackupTuning {
    unsigned workers = default_zip_workers();
    ScryptCost scrypt;
    // Whose files in the destination are the run's own: only they count as archives, staging
    // leftovers or the baseline, and only they are ever deleted.
    uid_t owner = ::geteuid();
    // How the run makes its files in the destination and puts them in place.
    FileCalls files{};
};

// The whole run, blocking; `clock` gives the time in the archive's name and the manifest. Every
// problem is an outcome; nothing throws. The archive appears under its name only when complete
// (encrypted, when there is a password) and never replaces a file: its stamp is the run's second
// or, when that is taken or not later than the stamp of every archive of the source, the first
// free one after them. Archives, the baseline and the source's record are readable by their owner
// only. Staging files that a
// crashed run of the same source left in the destination are removed first. Entries of the
// source that cannot be archived (unreadable, too long a path, not a regular file, or no longer
// one when it is read) are passed over, each with a warning in the log, and counted in the
// outcome's text. The archive is written while the walk goes on, encrypted as it is written when
// there is a password (no byte of it is ever in the destination in the clear); a file is read to
// at most the size the walk saw.
//
// Once `stop` is requested the run ends within a moment (the walk looks at it between entries,
// the archive between chunks of its files), leaving no archive and no staging file behind.
ActionOutcome run_backup(const BackupSpec& spec, const Clock& clock, const BackupTuning& tuning = {},
                         std::stop_token stop = {});

// run_backup on the blocking pool; a waiter that gives up (the task's time-out) stops it.
asio::awaitable<ActionOutcome> action_backup(BlockingPool& blocking, ClockHandle clock, BackupSpec spec);

// Called with the path relative to the walked folder (components joined by '/') and the
// metadata of a regular file.
using WalkVisit = std::function<void(std::string relative, const struct stat& st)>;

// Visits every regular file below `folder` (links followed), depth first, each folder's names in
// the order of the entry names they give (a folder as its name followed by '/'), so that files
// come in the order of their entry names unless a name holds a backslash; names that read the
// same as entry names come in listing order. A folder already on the current descent (a link
// cycle) is not entered again. The count of
// entries passed over, each with a warning in the log: metadata that cannot be read (entries
// gone meanwhile and links that lead nowhere aside), folders that cannot be listed, folders on
// a file system the kernel makes up (proc, sysfs and the like), a folder reached through links
// more than 16 times, and anything that is neither a folder nor a regular file. Ends early,
// with what it found so far, once `stop` is requested.
std::uint64_t walk_source(const std::filesystem::path& folder, const WalkVisit& visit, std::stop_token stop = {});

// A file's size and last-write time; none when it was last written before 1970.
std::optional<FileStat> file_stat(const struct stat& st);

// The shortage text when `space` has fewer free bytes than 1.2 times `base_need`; none when it
// tells no size at all.
std::optional<std::string> free_space_shortage(const DiskSpace& space, std::uint64_t base_need);

// The shortage text when the destination has less free space than 1.2 times `base_need`. A path
// with a drive letter ("X:...") measures its drive, an absolute path the file system that holds
// it; other forms are not measured.
std::optional<std::string> check_free_space(std::string_view dest, std::uint64_t base_need);

// Deletes the oldest archives of the backup key beyond `keep` (0: none); the count deleted. Only
// regular files of `owner` count and go. A listing of the folder that fails, even in part,
// deletes nothing.
std::uint64_t rotate_backups(const std::filesystem::path& dest, std::string_view key, std::uint32_t keep,
                             uid_t owner);

}  // namespace tarvelin
