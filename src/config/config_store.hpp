#pragma once
// The settings holder: the path of "settings.json" and the current `Settings` behind a
// reader-writer lock; loading at start, copies for readers, one change sequence for writers,
// and saving through a temporary file.
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "config/settings.hpp"
#include "platform/file_sync.hpp"
#include "util/result.hpp"

namespace tarvelin {

class ConfigStore {
public:
    ConfigStore(std::filesystem::path path, Settings settings) : path_(std::move(path)), settings_(std::move(settings)) {}
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    friend Settings settings_snapshot(const ConfigStore& store);
    friend Status save_settings(ConfigStore& store, SyncFn sync);
    friend Result<Settings> change_settings(ConfigStore& store,
                                            const std::function<Result<Settings>(const Settings&)>& change);

    const std::filesystem::path path_;
    mutable std::shared_mutex lock_;
    // Saves hold only the read lock, so they may overlap; this keeps them off the one
    // temporary file at the same time.
    std::mutex save_lock_;
    Settings settings_;
};

// "settings.json" in the data folder; the defaults when it is missing or unreadable. What was
// there is first kept beside it as "settings.json.bad" (the newest wins), since the save at
// start replaces the file with the defaults: the bytes of a file that is no valid settings
// text, or, moved aside whole, anything that cannot be read as a file (a folder, a FIFO, a file
// this user may not read). Never fails.
Settings load_settings(const std::filesystem::path& data_dir);

// A copy of the current record, taken under the read lock.
Settings settings_snapshot(const ConfigStore& store);

// Writes the current record in the file form to "settings.json.tmp", readable by its owner
// only, flushes it to the disk with `sync`, then renames it over "settings.json". On failure the
// previous file stays as it was, no temporary file is left, and the system's error is answered.
Status save_settings(ConfigStore& store, SyncFn sync = ::fsync);

// The one sequence every writer follows: under the write lock, `change` computes the new
// record from the current one (a failure leaves everything untouched and is returned); the
// lock is released, then the record is saved (a failed save is dropped, the record stays).
// Answers the record stored.
Result<Settings> change_settings(ConfigStore& store, const std::function<Result<Settings>(const Settings&)>& change);

}  // namespace tarvelin
