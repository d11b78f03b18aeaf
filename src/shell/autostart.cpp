/*
 * Writes, checks and removes the XDG autostart entry that an AutostartEntry describes.
 * user_autostart_entry picks the folder and the executable, and autostart_file_text renders the
 * desktop-entry text. Enable, disable and is_enabled then act on the file at entry.file(), and
 * each of them returns early when the entry has no folder, so file() is only reached when there is
 * one. Enabling writes a sibling ".tmp" file and renames it over the entry, so the entry file
 * itself only ever changes by one rename.
 */
#include "shell/autostart.hpp"

#include <fstream>
#include <system_error>
#include <utility>

#include "logging/logging.hpp"
#include "platform/executable_path.hpp"
#include "util/desktop_entry.hpp"

namespace tarvelin {
namespace fs = std::filesystem;
namespace {

Status from_error(const std::error_code& ec) { return fail(ec.message()); }

Status not_written(std::string reason) {
    log_warn("tarvelin_lib", "启动项未写入：" + reason);
    return fail(std::move(reason));
}

}  // namespace

AutostartEntry user_autostart_entry(const UserFolders& folders) {
    std::optional<fs::path> folder;
    // Without a configuration folder the entry gets no folder, which the other functions read as
    // "no entry".
    if (folders.config) folder = *folders.config / "autostart";
    // Falls back to the bare name "tarvelin" when the running executable's path cannot be found.
    return {std::move(folder), executable_path().value_or("tarvelin")};
}

Result<std::string> autostart_file_text(const fs::path& executable) {
    const std::string path = executable.string();
    if (!desktop_entry_can_carry(path)) return fail(std::string(kUnwritableExePath));
    std::string text = "[Desktop Entry]\nType=Application\nName=Tarvelin\nComment=砚铃 Tarvelin\n";
    text += "Exec=" + desktop_exec_value({path}) + " --minimized\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

Result<bool> autostart_is_enabled(const AutostartEntry& entry) {
    if (!entry.folder) return false;
    std::error_code ec;
    const bool present = fs::is_regular_file(entry.file(), ec);
    // A missing file is not an error: is_regular_file reports false and a
    // no_such_file_or_directory code is let through; any other failure to look is returned.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return present;
}

Status autostart_enable(const AutostartEntry& entry) {
    if (!entry.folder) return not_written(std::string(kNoUserFolder));
    std::error_code ec;
    fs::create_directories(*entry.folder, ec);
    if (ec) return from_error(ec);
    // The text is built only after the folder exists; a refused path is logged through not_written
    // as well as returned.
    auto text = autostart_file_text(entry.executable);
    if (!text) return not_written(text.error());
    auto temp = entry.file();
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << *text;
        // A failed flush also catches a file that could not be opened, since the stream's failure
        // state is kept from the open.
        if (!out.flush()) return fail("cannot write " + temp.string());
    }
    fs::rename(temp, entry.file(), ec);
    if (ec) {
        // The temporary file is removed so a failed rename leaves nothing beside the entry; this
        // remove reuses ec, so its own failure is not reported.
        fs::remove(temp, ec);
        return fail("cannot write " + entry.file().string());
    }
    return {};
}

Status autostart_disable(const AutostartEntry& entry) {
    if (!entry.folder) return {};
    std::error_code ec;
    fs::remove(entry.file(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return from_error(ec);
    return {};
}

}  // namespace tarvelin
