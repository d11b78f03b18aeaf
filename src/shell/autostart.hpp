#pragma once
// Start at logon: an XDG autostart entry that starts the executable with "--minimized". The
// folder is an argument so that tests never touch the real user's autostart folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarvelin {

struct AutostartEntry {
    std::filesystem::path folder;      // ~/.config/autostart for the real user
    std::filesystem::path executable;  // started with the single argument "--minimized"

    std::filesystem::path file() const { return folder / "tarvelin.desktop"; }
};

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart, for the running executable.
AutostartEntry user_autostart_entry();

inline constexpr std::string_view kUnwritableExePath = "程序路径含有无法写入启动项的字符";

// The entry's text; a path that is not UTF-8 or holds a control character other than a line
// break or a tab (which are escaped) cannot be written and is refused.
Result<std::string> autostart_file_text(const std::filesystem::path& executable);

Result<bool> autostart_is_enabled(const AutostartEntry& entry);
// Writes the entry (through a temporary file), creating the folder when missing; a refused path
// is also logged.
Status autostart_enable(const AutostartEntry& entry);
// A missing entry is no error.
Status autostart_disable(const AutostartEntry& entry);

}  // namespace tarvelin
