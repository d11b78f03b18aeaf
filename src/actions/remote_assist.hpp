#pragma once
// Finding the remote-assistance program (the configured path, the uninstall entries, then fixed
// install folders) and starting it pointed at a connection target; the bodies of the page's
// commands matrix_detect and matrix_open.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_store.hpp"
#include "platform/registry.hpp"
#include "util/result.hpp"

namespace tarvelin {

struct RemoteAssistFound {
    bool found = false;
    std::string path;    // the executable; empty when nothing was found
    std::string source;  // "设置", "注册表" or "默认目录"; empty when nothing was found
    bool operator==(const RemoteAssistFound&) const = default;
};

// Where the search looks besides the configured path.
struct RemoteAssistSources {
    std::vector<UninstallEntry> uninstall;
    std::vector<std::string> fixed_paths;
};

// The executable's file name inside an install folder.
inline constexpr std::string_view kRemoteAssistExe = "rustdesk";

// The fixed install places of this system, in search order: the vendor folder under /opt and
// under /usr/local (where Windows has "Program Files" and "Program Files (x86)"), then the place
// RustDesk's own package installs to.
inline const std::vector<std::string>& fixed_remote_assist_paths() {
    static const std::vector<std::string> paths{"/opt/DIZureze/rustdesk", "/usr/local/DIZureze/rustdesk",
                                                "/usr/bin/rustdesk"};
    return paths;
}

// The registry's uninstall entries and the fixed paths of this system.
RemoteAssistSources system_remote_assist_sources();

// First hit wins; never fails.
RemoteAssistFound detect_remote_assist(std::string_view configured,
                                       const RemoteAssistSources& sources = system_remote_assist_sources());

// Starts the program detached, with "--connect" and the trimmed target when that is not empty.
Status launch_remote_assist(const std::string& program, std::string_view target);

// Command matrix_detect: {"found", "path", "source"}, keys in this order. Never fails.
nlohmann::ordered_json matrix_detect(const ConfigStore& config,
                                     const RemoteAssistSources& sources = system_remote_assist_sources());

// Command matrix_open: the reply text "已唤起 {}" (sent to the page as a JSON string), or the error
// text. `target` none (absent or null) takes the configured default target.
Result<std::string> matrix_open(const ConfigStore& config, const std::optional<std::string>& target,
                                const RemoteAssistSources& sources = system_remote_assist_sources());

}  // namespace tarvelin
