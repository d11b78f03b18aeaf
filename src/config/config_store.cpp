#include "config/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "config/settings_json.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/write_all.hpp"

namespace tarvelin {
namespace {

constexpr const char* kFileName = "settings.json";

// Writes all of `text` to `path`, created or truncated, and flushes it to the disk, so that
// only a whole file is ever renamed into place. The settings hold the webhook key: the file is
// readable by its owner only, also when it was there before.
bool write_whole(const std::filesystem::path& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    const bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), text) == 0 && ::fsync(fd.get()) == 0;
    return fd.close() == 0 && ok;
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
    if (!find_utf8_fault(*bytes)) {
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
