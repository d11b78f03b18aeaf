#pragma once
// Start at logon: an XDG autostart entry that starts the executable with "--minimized". The
// folder is an argument so that tests never touch the real user's autostart folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_folders.hpp"
#include "util/result.hpp"

namespace tarvelin {

struct AutostartEntry {
    // ~/.config/autostart for the real user; none when the user has no configuration folder.
    std::optional<std::filesystem::path> folder;
    std::filesystem::path executable;  // started with the single argument "--minimized"

    // Of an entry with a folder.
    std::filesystem::path file() const { return folder.value() / "tarvelin.desktop"; }
};

// "autostart" in the user's configuration folder, for the running executable.
AutostartEntry user_autostart_entry(const UserFolders& folders);

inline constexpr std::string_view kUnwritableExePath = "程序路径含有无法写入启动项的字符";

// The entry's text; a path that is not UTF-8 or holds a control character other than a line
// break or a tab (which are escaped) cannot be written and is refused.
Result<std::string> autostart_file_text(const std::filesystem::path& executable);

// Without a folder there is no entry.
Result<bool> autostart_is_enabled(const AutostartEntry& entry);
// Writes the entry (through a temporary file), creating the folder when missing; a refused path
// and a missing folder are also logged.
Status autostart_enable(const AutostartEntry& entry);
// A missing entry is no error.
Status autostart_disable(const AutostartEntry& entry);

}  // namespace tarvelin
