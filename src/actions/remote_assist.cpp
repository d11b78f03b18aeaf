/*
 * Locates the remote-assistance program and starts it. The search tries the configured path first.
 * It then tries uninstall entries whose display name mentions a listed product, then the fixed
 * install paths, and reports which step found the first existing file. The two page commands read
 * a settings snapshot and run that search.
 */
#include "actions/remote_assist.hpp"

#include <sys/stat.h>

#include "platform/child_process.hpp"
#include "util/lowercase.hpp"
#include "util/text.hpp"

namespace tarvelin {
namespace {

// Source labels that tell the page which step of the search found the program.
constexpr std::string_view kFromSettings = "设置";
constexpr std::string_view kFromRegistry = "注册表";
constexpr std::string_view kFromFolder = "默认目录";

// The names are all lower case, so a substring test against the lower-cased display name matches
// any casing.
const std::vector<std::string_view> kProductNames{"movra远程协助", "棠岫远程协助", "rustdesk"};

// An existing entry, links followed, that is not a folder.
bool is_file(const std::string& path) {
    // A path with an embedded NUL is refused, since stat would see it cut short at that byte.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool names_product(const std::string& display_name) {
    const std::string lower = to_lower_unicode(display_name);
    for (auto name : kProductNames) {
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> program_of(const UninstallEntry& entry) {
    if (entry.install_location && !entry.install_location->empty()) {
        std::string joined = *entry.install_location;
        // A separator is added only when missing, so "/opt/app" and "/opt/app/" join to the same
        // executable path.
        if (joined.back() != '/') joined.push_back('/');
        joined += kRemoteAssistExe;
        if (is_file(joined)) return joined;
    }
    if (entry.display_icon) {
        const std::string_view icon = *entry.display_icon;
        // The icon value may carry ",index" after the path. The candidate is everything before the
        // first comma, trimmed, or the whole value when there is no comma. It is taken only if it
        // contains the executable's name in any case and is an existing file.
        const std::string before_comma(trim_unicode_ws(icon.substr(0, icon.find(','))));
        if (to_lower_unicode(before_comma).find("rustdesk") != std::string::npos && is_file(before_comma)) {
            return before_comma;
        }
    }
    return std::nullopt;
}

}  // namespace

RemoteAssistSources system_remote_assist_sources() {
    return {read_uninstall_entries(), fixed_remote_assist_paths()};
}

RemoteAssistFound detect_remote_assist(std::string_view configured, const RemoteAssistSources& sources) {
    // The configured path is trimmed first; a blank one falls through to the other sources.
    if (const std::string path(trim_unicode_ws(configured)); is_file(path)) {
        return {true, path, std::string(kFromSettings)};
    }
    for (const auto& entry : sources.uninstall) {
        if (!entry.display_name || !names_product(*entry.display_name)) continue;
        if (auto program = program_of(entry)) return {true, std::move(*program), std::string(kFromRegistry)};
    }
    for (const auto& path : sources.fixed_paths) {
        if (is_file(path)) return {true, path, std::string(kFromFolder)};
    }
    // The default result: not found, with an empty path and source.
    return {};
}

Status launch_remote_assist(const std::string& program, std::string_view target) {
    if (!is_file(program)) return fail("远程协助程序不存在：" + program);
    ChildSpec spec{program, {}, std::nullopt, false};
    if (const auto trimmed = trim_unicode_ws(target); !trimmed.empty()) {
        // Without a target, the program starts with no arguments.
        spec.args = {"--connect", std::string(trimmed)};
    }
    // The program is started detached, so the call returns without waiting for it.
    auto started = start_detached(spec);
    if (!started) return fail(started.error());
    return {};
}

nlohmann::ordered_json matrix_detect(const ConfigStore& config, const RemoteAssistSources& sources) {
    const auto found = detect_remote_assist(settings_snapshot(config).matrix.remoteAssistPath, sources);
    nlohmann::ordered_json reply;
    reply["found"] = found.found;
    reply["path"] = found.path;
    reply["source"] = found.source;
    return reply;
}

Result<std::string> matrix_open(const ConfigStore& config, const std::optional<std::string>& target,
                                const RemoteAssistSources& sources) {
    const auto matrix = settings_snapshot(config).matrix;
    const auto found = detect_remote_assist(matrix.remoteAssistPath, sources);
    if (!found.found) return fail("未检测到远程协助程序（Movra远程协助 / RustDesk），请先安装或在设置中指定路径");
    // An explicit empty target is kept rather than replaced by the default. The program then
    // starts without --connect.
    if (auto launched = launch_remote_assist(found.path, target.value_or(matrix.defaultTarget)); !launched) {
        return fail(launched.error());
    }
    return "已唤起 " + found.path;
}

}  // namespace tarvelin
