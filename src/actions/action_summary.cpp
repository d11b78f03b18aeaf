/*
 * Builds the one-line summary shown for an action, choosing the text by which alternative the
 * action's kind holds. Program paths shrink to their last name through program_name. Scripts show
 * their first non-blank line, cut to 24 characters by first_chars.
 */
#include "actions/action_summary.hpp"

#include <string_view>
#include <vector>

#include "actions/power_action.hpp"
#include "actions/text_tail.hpp"
#include "util/text.hpp"

namespace tarvelin {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The last component of a Windows-style path, or the whole path when that is no name (empty, a
// drive or root or share alone, or ending in "..").
std::string program_name(std::string_view path) {
    // Example: "C:\Tools\app.exe" drops "C:", splits into "Tools" and "app.exe", and gives
    // "app.exe". "\\srv\share" alone has only its two prefix parts, so the whole path comes back.
    std::string_view rest = path;
    std::size_t prefix_parts = 0;
    if (rest.size() >= 2 && rest[1] == ':') {
        rest.remove_prefix(2);
    } else if (rest.starts_with("\\\\")) {
        prefix_parts = 2;  // \\server\share
    }
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // The loop runs until at equals the size, so the part after the last separator is taken too.
    // Empty parts and "." are skipped, so doubled separators change nothing.
    while (at <= rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        const auto part = rest.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    if (parts.size() <= prefix_parts || parts.back() == "..") return std::string(path);
    return std::string(parts.back());
}

std::string first_script_line(std::string_view content) {
    std::size_t at = 0;
    while (at <= content.size()) {
        auto end = content.find('\n', at);
        if (end == std::string_view::npos) end = content.size();
        const auto line = trim_unicode_ws(content.substr(at, end - at));
        if (!line.empty()) return first_chars(line, 24);
        at = end + 1;
    }
    return "";
}

}  // namespace

std::string describe_action(const Action& action) {
    if (auto* p = std::get_if<Action::Program>(&action.kind)) {
        // Blank arguments are left out, so the summary has no trailing space.
        if (trim_unicode_ws(p->args).empty()) return "运行 " + program_name(p->path);
        return "运行 " + program_name(p->path) + " " + p->args;
    }
    if (auto* s = std::get_if<Action::Script>(&action.kind)) {
        return std::string("脚本(") + (s->shell == ScriptShell::Bat ? "bat" : "ps1") + ") " +
               first_script_line(s->content);
    }
    if (auto* p = std::get_if<Action::Power>(&action.kind)) {
        const std::string name(power_name(p->op));
        if (p->delay_sec == 0) return name;
        return name + "（" + std::to_string(p->delay_sec) + " 秒后）";
    }
    if (auto* n = std::get_if<Action::Notify>(&action.kind)) return "提醒：" + n->title;
    if (auto* o = std::get_if<Action::Open>(&action.kind)) return "打开 " + o->target;
    // Any kind not matched above must be the backup spec; std::get throws otherwise.
    const auto& b = std::get<BackupSpec>(action.kind);
    return std::string(b.mode == BackupMode::Full ? "全量" : "增量") + "备份 " + b.src + " → " + b.dest;
}

}  // namespace tarvelin
