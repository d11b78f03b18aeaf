#include "shell/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "logging/logging.hpp"
#include "platform/executable_path.hpp"
#include "util/utf8.hpp"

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

Result<std::string> autostart_file_text(const fs::path& executable) {
    const std::string path = executable.string();
    // String values are UTF-8 and carry no control character but the escaped ones.
    if (find_utf8_fault(path)) return fail(std::string(kUnwritableExePath));
    for (unsigned char c : path)
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) return fail(std::string(kUnwritableExePath));

    std::string text = "[Desktop Entry]\nType=Application\nName=Tarvelin\nComment=砚铃 Tarvelin\n";
    // The string escapes of a desktop entry apply again to the quoted Exec argument, so a line
    // break stays inside the argument instead of starting a new key.
    std::string escaped;
    for (char c : quote_exec_argument(path)) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default: escaped += c;
        }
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
    auto text = autostart_file_text(entry.executable);
    if (!text) {
        log_warn("tarvelin_lib", "启动项未写入：" + text.error());
        return Error{text.error()};
    }
    auto temp = entry.file();
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << *text;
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
