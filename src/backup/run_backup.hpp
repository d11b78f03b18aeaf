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
#include "backup/file_owner.hpp"
#include "backup/source_walk.hpp"
#include "backup/staging.hpp"
#include "backup/zip_write.hpp"
#include "clock/clock.hpp"
#include "model/action.hpp"
#include "platform/disk_space.hpp"
#include "platform/machine_id.hpp"

namespace tarvelin {

// How a run uses the machine: tests and benchmarks choose other values than the program.
struct BackupTuning {
    unsigned workers = default_zip_workers();
    ScryptCost scrypt;
    // The user the run works as. Its files in the destination, and those of the owner the file
    // system gives the files the run makes there (FileOwner), are the run's own: only they count
    // as archives, staging leftovers, the baseline or the source's record, and only they are ever
    // deleted.
    uid_t owner = ::geteuid();
    // The machine the run works on (machine_id; empty: one without an id): a source is one path on
    // one machine, so machines that back up one path into one shared folder keep apart there.
    std::string machine = machine_id();
    // How the run makes its files in the destination and puts them in place.
    FileCalls files{};
    // How the destination's free space is measured.
    DiskSpaceFn space = disk_space;
};

// The whole run, blocking; `clock` gives the time in the archive's name and the manifest. Every
// problem is an outcome; nothing throws. The archive appears under its name only when complete
// (encrypted, when there is a password) and never replaces a file: its stamp is the run's second
// or, when that is taken or not later than the stamp of every archive of the source, the first
// free one after them. Archives, the baseline and the source's record are readable by their owner
// only. Staging files that a crashed run of the same source left in the destination are removed
// first. Entries of the source that cannot be archived (unreadable, too long a path, not a regular
// file, no longer one when it is read, or the earlier of two files of one entry name) are passed
// over, each with a warning in the log, and counted in the outcome's text. The archive is written
// while the walk goes on, encrypted as it is written when there is a password (no byte of it is
// ever in the destination in the clear); a file is read to at most the size the walk saw.
//
// The baseline names the archives that hold its files, and where they are encrypted, holds a check
// of their password. An incremental run takes every file instead of the changed ones, and says
// so, when those archives are not all there, when its password is not theirs or it switches
// encryption on or off, or when rotation would have to remove one of them: rotation never removes
// them nor the archive just made, so the kept archives always restore the source.
//
// Once `stop` is requested the run ends within a moment (the walk looks at it between entries,
// the archive between chunks of its files), leaving no archive and no staging file behind.
ActionOutcome run_backup(const BackupSpec& spec, const Clock& clock, const BackupTuning& tuning = {},
                         std::stop_token stop = {});

// run_backup on the blocking pool; a waiter that gives up (the task's time-out) stops it.
asio::awaitable<ActionOutcome> action_backup(BlockingPool& blocking, ClockHandle clock, BackupSpec spec);

// A file's size and last-write time; none when it was last written before 1970.
std::optional<FileStat> file_stat(const struct stat& st);

// The shortage text when `space` has fewer free bytes than 1.2 times `base_need`; none when it
// tells no size at all.
std::optional<std::string> free_space_shortage(const DiskSpace& space, std::uint64_t base_need);

// The shortage text when the destination has less free space than 1.2 times `base_need`. A path
// with a drive letter ("X:...") measures its drive, an absolute path the file system that holds
// it; other forms are not measured.
std::optional<std::string> check_free_space(std::string_view dest, std::uint64_t base_need);

// Deletes the oldest archives of the backup key beyond `keep` (0: none), but never one of `kept`;
// the count deleted. Archives of one last-write time are ordered by the stamps in their names.
// Only regular files of `owner` count and go. A listing of the folder that fails, even in part,
// deletes nothing.
std::uint64_t rotate_backups(const std::filesystem::path& dest, std::string_view key, std::uint32_t keep,
                             const FileOwner& owner, const std::vector<std::string>& kept = {});

}  // namespace tarvelin
