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

std::string first_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A process that has ended but is not yet reaped (a zombie), or is being torn down, no longer
// runs; the state letter follows the command name's closing parenthesis.
bool has_ended(const std::string& proc_dir) {
    const std::string stat = first_line(proc_dir + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// The file name of the command line's first word (the program as started); empty for kernel
// threads. Unlike the kernel's command name it is not cut to 15 characters.
std::string started_file_name(const std::string& proc_dir) {
    std::ifstream in(proc_dir + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    const std::size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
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
        if (has_ended(proc_dir)) continue;
        entry.pid = *pid;
        entry.exe_name = linked_file_name(proc_dir);
        if (entry.exe_name.empty()) entry.exe_name = started_file_name(proc_dir);
        if (entry.exe_name.empty()) entry.exe_name = first_line(proc_dir + "/comm");
        if (entry.exe_name.empty()) continue;  // the process ended while we looked
        if (visit(entry)) break;
    }
    return true;
}

}  // namespace tarvelin
