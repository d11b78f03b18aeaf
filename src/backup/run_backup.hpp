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
#include "backup/manifest.hpp"
#include "model/action.hpp"

namespace tarvelin {

// The whole run, blocking. Every problem is an outcome; nothing throws.
ActionOutcome run_backup(const BackupSpec& spec);

// run_backup on the blocking pool.
asio::awaitable<ActionOutcome> action_backup(BlockingPool& blocking, BackupSpec spec);

// Appends every regular file below `folder`, depth first in listing order, following links to
// folders; a folder already on the current descent (a link cycle) is not entered again.
void walk_source(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// Entry name and stat of a file; none when its metadata cannot be read or it was last written
// before 1970.
std::optional<std::pair<std::string, FileStat>> collect_metadata(const std::filesystem::path& path,
                                                                 const std::filesystem::path& source);

// The shortage text when the destination's drive has less free space than 1.2 times `base_need`;
// only a path with a drive letter ("X:...") is measured.
std::optional<std::string> check_free_space(std::string_view dest, std::uint64_t base_need);

// Deletes the oldest archives of the sanitized name beyond `keep` (0: none); the count deleted.
std::uint64_t rotate_backups(const std::filesystem::path& dest, std::string_view sanitized, std::uint32_t keep);

}  // namespace tarvelin
