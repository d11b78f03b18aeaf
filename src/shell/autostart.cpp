#include "shell/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/executable_path.hpp"

namespace tarvelin {
namespace fs = std::filesystem;
namespace {

// The desktop-entry quoting of one Exec argument: inside double quotes, the characters
// '"', '`', '$' and '\' are escaped with a backslash; a literal '%' is doubled.
std::string quote_exec_argument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

Status from_error(const std::error_code& ec) { return fail(ec.message()); }

}  // namespace

AutostartEntry user_autostart_entry() {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    }
    return {config / "autostart", executable_path().value_or("tarvelin")};
}

std::string autostart_file_text(const fs::path& executable) {
    std::string text = "[Desktop Entry]\nType=Application\nName=Tarvelin\nComment=砚铃 Tarvelin\n";
    // Escapes in a desktop entry's string values apply again to the quoted Exec argument.
    std::string exec = quote_exec_argument(executable.string());
    std::string escaped;
    for (char c : exec) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    text += "Exec=" + escaped + " --minimized\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

Result<bool> autostart_is_enabled(const AutostartEntry& entry) {
    std::error_code ec;
    const bool present = fs::is_regular_file(entry.file(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return present;
}

Status autostart_enable(const AutostartEntry& entry) {
    std::error_code ec;
    fs::create_directories(entry.folder, ec);
    if (ec) return from_error(ec);
    auto temp = entry.file();
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << autostart_file_text(entry.executable);
        if (!out.flush()) return fail("cannot write " + temp.string());
    }
    fs::rename(temp, entry.file(), ec);
    if (ec) {
        fs::remove(temp, ec);
        return fail("cannot write " + entry.file().string());
    }
    return {};
}

Status autostart_disable(const AutostartEntry& entry) {
    std::error_code ec;
    fs::remove(entry.file(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return from_error(ec);
    return {};
}

}  // namespace tarvelin
