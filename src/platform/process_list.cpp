#include "platform/process_list.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

namespace tarvelin {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || name.empty()) return std::nullopt;
    return pid;
}

std::string linked_file_name(const std::string& proc_dir) {
    std::array<char, 4096> buf;
    const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    std::string_view target(buf.data(), static_cast<std::size_t>(n));
    if (target.ends_with(kDeletedMark)) target.remove_suffix(kDeletedMark.size());
    const std::size_t slash = target.rfind('/');
    return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

std::string command_name(const std::string& proc_dir) {
    std::ifstream in(proc_dir + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

bool walk_processes(const std::function<bool(const ProcessEntry&)>& visit) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    if (!dir) return false;
    ProcessEntry entry;
    while (const dirent* d = ::readdir(dir.get())) {
        const auto pid = pid_of(d->d_name);
        if (!pid) continue;
        const std::string proc_dir = std::string("/proc/") + d->d_name;
        entry.pid = *pid;
        entry.exe_name = linked_file_name(proc_dir);
        if (entry.exe_name.empty()) entry.exe_name = command_name(proc_dir);
        if (entry.exe_name.empty()) continue;  // the process ended while we looked
        if (visit(entry)) break;
    }
    return true;
}

}  // namespace tarvelin
