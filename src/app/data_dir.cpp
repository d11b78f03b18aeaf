/*
 * Picks the program's data folder: a marked executable folder (checked once per process), else the
 * user's application-data folder, else a per-user folder in the temporary directory, and narrows
 * the permissions of that folder and its known files.
 */
#include "app/data_dir.hpp"

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/executable_path.hpp"
#include "platform/temp_folder.hpp"

namespace tarvelin {
namespace fs = std::filesystem;

std::optional<fs::path> portable_dir_for(const fs::path& executable) {
    if (!executable.has_parent_path()) return std::nullopt;
    auto folder = executable.parent_path();
    std::error_code ec;
    // An error while checking counts as no marker.
    if (!fs::is_regular_file(folder / kPortableMarker, ec) || ec) return std::nullopt;
    return folder;
}

const std::optional<fs::path>& portable_base_dir() {
    // The static local is initialised once, on the first call, even with threads.
    static const std::optional<fs::path> value = [] () -> std::optional<fs::path> {
        auto exe = executable_path();
        return exe ? portable_dir_for(*exe) : std::nullopt;
    }();
    return value;
}

std::optional<fs::path> app_data_dir(const UserFolders& folders) {
    if (!folders.data) return std::nullopt;
    return *folders.data / kAppIdentifier;
}

fs::path choose_data_dir(const std::optional<fs::path>& portable, const std::optional<fs::path>& app_data,
                         const fs::path& temp, uid_t user) {
    if (portable) return *portable / "data";
    if (app_data) return *app_data;
    // For user 1000 this is "tarvelin-1000" in the temporary folder.
    return temp / ("tarvelin-" + std::to_string(user));
}

fs::path data_dir() {
    return choose_data_dir(portable_base_dir(), app_data_dir(user_folders()), temp_folder(), ::geteuid());
}

fs::path portable_webview_dir(const fs::path& portable_base) { return portable_base / "data" / "webview"; }

void keep_data_folder_private(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // owner_all replaces every permission bit, giving mode 0700; the files below get 0600. Errors
    // are ignored.
    fs::permissions(folder, fs::perms::owner_all, ec);
    // The settings file, its temporary and bad copies, and the database with its "-wal" and "-shm"
    // files.
    for (const char* name : {"settings.json", "settings.json.tmp", "settings.json.bad", "tarvelin.db",
                             "tarvelin.db-wal", "tarvelin.db-shm"}) {
        if (fs::is_regular_file(folder / name, ec))
            fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
}

}  // namespace tarvelin
