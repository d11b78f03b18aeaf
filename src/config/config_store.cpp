#include "config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "config/settings_json.hpp"
#include "util/os_error.hpp"
#include "util/owner_only.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/write_all.hpp"

namespace tarvelin {
namespace {

constexpr const char* kFileName = "settings.json";

// Writes all of `text` to `path`, created or truncated, and flushes it to the disk with `sync`,
// so that only a whole file is ever renamed into place. The settings hold the webhook key: the
// file is readable by its owner only, also when it was there before. Answers 0 or the errno
// value.
int write_whole(const std::filesystem::path& path, std::string_view text, SyncFn sync = ::fsync) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno;
    if (const int kept = keep_to_owner(fd.get(), 0600); kept != 0) return kept;
    if (const int written = write_all(fd.get(), text); written != 0) return written;
    if (sync(fd.get()) != 0) return errno;
    return fd.close() == 0 ? 0 : errno;
}

enum class FileState { Missing, Read, Unreadable };

// The file's bytes, when it is a regular file that can be read. A folder, a FIFO (opened
// without waiting for a writer), a device or a file this user may not read is Unreadable.
FileState read_file(const std::filesystem::path& path, std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileState::Unreadable;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return FileState::Read;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileState::Unreadable;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::filesystem::path bad_path(const std::filesystem::path& path) {
    auto bad = path;
    bad += ".bad";
    return bad;
}

}  // namespace

Settings load_settings(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kFileName;
    std::string bytes;
    switch (read_file(path, bytes)) {
        case FileState::Missing: return Settings{};
        case FileState::Unreadable:
            // Moved aside whole (a folder with its content), so the save at start can write the
            // defaults in its place; when even that fails, it stays and the saves fail.
            ::rename(path.c_str(), bad_path(path).c_str());
            return Settings{};
        case FileState::Read: break;
    }
    if (!find_utf8_fault(bytes)) {
        auto read = settings_from_json(bytes);
        if (read) return std::move(read).value();
    }
    (void)write_whole(bad_path(path), bytes);
    return Settings{};
}

Settings settings_snapshot(const ConfigStore& store) {
    std::shared_lock lock(store.lock_);
    return store.settings_;
}

Status save_settings(ConfigStore& store, SyncFn sync) {
    std::shared_lock lock(store.lock_);
    std::error_code ec;
    std::filesystem::create_directories(store.path_.parent_path(), ec);
    const std::string text = settings_file_text(store.settings_);
    auto tmp = store.path_;
    tmp.replace_extension("json.tmp");
    std::lock_guard save(store.save_lock_);
    if (const int error = write_whole(tmp, text, sync); error != 0) {
        ::unlink(tmp.c_str());  // a partial file (0 bytes on a full disk) is of no use to anyone
        return fail(os_error_text(error));
    }
    std::filesystem::rename(tmp, store.path_, ec);
    if (!ec) return {};
    ::unlink(tmp.c_str());
    return fail(os_error_text(ec));
}

Result<Settings> change_settings(ConfigStore& store, const std::function<Result<Settings>(const Settings&)>& change) {
    Settings stored;
    {
        std::unique_lock lock(store.lock_);
        auto changed = change(store.settings_);
        if (!changed) return changed;
        store.settings_ = std::move(changed).value();
        stored = store.settings_;
    }
    (void)save_settings(store);
    return stored;
}

}  // namespace tarvelin
