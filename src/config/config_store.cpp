#include "config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "config/settings_json.hpp"
#include "model/json_text_reader.hpp"

namespace tarvelin {
namespace {

constexpr const char* kFileName = "settings.json";

// Writes all of `text` to `path`, created or truncated, and flushes it to the disk, so that
// only a whole file is ever renamed into place. The settings hold the webhook key: the file is
// readable by its owner only, also when it was there before.
bool write_whole(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) text.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

Settings load_settings(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kFileName;
    const auto bytes = read_file(path);
    if (!bytes) return Settings{};
    if (json::valid_utf8(*bytes)) {
        auto read = settings_from_json(*bytes);
        if (read) return std::move(read).value();
    }
    auto bad = path;
    bad += ".bad";
    write_whole(bad, *bytes);
    return Settings{};
}

Settings settings_snapshot(const ConfigStore& store) {
    std::shared_lock lock(store.lock_);
    return store.settings_;
}

void save_settings(ConfigStore& store) {
    std::shared_lock lock(store.lock_);
    std::error_code ec;
    std::filesystem::create_directories(store.path_.parent_path(), ec);
    const std::string text = settings_file_text(store.settings_);
    auto tmp = store.path_;
    tmp.replace_extension("json.tmp");
    std::lock_guard save(store.save_lock_);
    if (write_whole(tmp, text)) std::filesystem::rename(tmp, store.path_, ec);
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
    save_settings(store);
    return stored;
}

}  // namespace tarvelin
