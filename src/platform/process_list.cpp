#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
// The process flag of a kernel thread (PF_KTHREAD), the ninth field of /proc/N/stat.
constexpr std::uint64_t kKernelThread = 0x00200000;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || name.empty()) return std::nullopt;
    return pid;
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kernel reads no more of a "#!" line than this.
constexpr std::size_t kShebangBytes = 256;

// How the options of the interpreters a user meets take their arguments, which nothing on the
// system tells. A short option of `letters` takes the rest of its word, or the next word when
// nothing follows it there ("-X utf8", "-Xutf8", "-euo pipefail"); a word of `words` (any case)
// takes the next word ("--require x"; "--require=x" holds its own). The options that take the code
// to run (-c, -e, -m) are not listed: the word after them names no script either way.
struct InterpreterOptions {
    std::string_view programs;  // file names, each also with a version after it ("python3.11")
    std::string_view letters;
    std::string_view words;
};

constexpr InterpreterOptions kInterpreterOptions[] = {
    {"python pypy", "WX", ""},
    {"perl", "I", ""},
    {"ruby", "CEIXr", ""},
    {"node nodejs", "rC", "--require --import --loader --experimental-loader --conditions --title"},
    {"sh bash dash zsh ksh mksh", "oO", "--rcfile --init-file"},
    {"pwsh", "",
     "-ConfigurationFile -ConfigurationName -config -CustomPipeName -ExecutionPolicy -ex -ep -InputFormat -inp -if "
     "-OutputFormat -o -of -SettingsFile -settings -WindowStyle -w -WorkingDirectory -wd"},
    {"env", "uC", "--unset --chdir"},  // as a "#!" line names the program env starts
};

std::vector<std::string_view> blank_separated(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return words;
        line.remove_prefix(start);
        const auto end = std::min(line.size(), line.find_first_of(" \t"));
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

bool same_ascii_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Whether a word of `list` (words parted by one blank) passes `test`.
template <class Test>
bool any_word(std::string_view list, Test test) {
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.size(), list.find(' ', at));
        if (test(list.substr(at, end - at))) return true;
        at = end + 1;
    }
    return false;
}

const InterpreterOptions* options_of(std::string_view program) {
    const auto named = [&](std::string_view name) {
        return program.starts_with(name) &&
               program.substr(name.size()).find_first_not_of("0123456789.") == std::string_view::npos;
    };
    const auto it =
        std::ranges::find_if(kInterpreterOptions, [&](const auto& options) { return any_word(options.programs, named); });
    return it == std::end(kInterpreterOptions) ? nullptr : &*it;
}

// Whether the option `word` takes the next word as its argument.
bool takes_next_word(const InterpreterOptions* options, std::string_view word) {
    if (!options) return false;
    if (any_word(options->words, [&](std::string_view option) { return same_ascii_text(option, word); })) return true;
    if (word.starts_with("--")) return false;
    const std::size_t letter = word.find_first_of(options->letters, 1);
    return letter != std::string_view::npos && letter + 1 == word.size();
}

// One process's folder in /proc, its files opened relative to `dir` (the open /proc folder, or
// the working folder for a full path).
class ProcessFolder {
public:
    ProcessFolder(int dir, std::string folder) : dir_(dir), folder_(std::move(folder)) {}

    // The path of the executable; empty when the link cannot be read, and then `absent` tells
    // whether the process has no executable at all (a kernel thread, or one that ended) rather
    // than one we may not see.
    std::string executable_path(bool& absent) const {
        std::array<char, 4096> buf;
        const ssize_t n = ::readlinkat(dir_, path("exe").c_str(), buf.data(), buf.size());
        absent = n < 0 && errno == ENOENT;
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
        std::string_view target(buf.data(), static_cast<std::size_t>(n));
        if (target.ends_with(kDeletedMark)) target.remove_suffix(kDeletedMark.size());
        return std::string(target);
    }

    std::string linked_file_name(bool& absent) const { return std::string(file_name_of(executable_path(absent))); }

    // Empty for a kernel thread and for a process that has ended. Unlike the kernel's command
    // name the words are not cut to 15 characters.
    std::vector<std::string> command_line() const {
        const std::string text = read("cmdline");
        std::vector<std::string> words;
        for (std::string_view rest(text); !rest.empty();) {
            const std::size_t end = std::min(rest.size(), rest.find('\0'));
            words.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(rest.size(), end + 1));
        }
        return words;
    }

    // The file name of the command line's first word (the program as started).
    std::string started_file_name() const {
        const auto words = command_line();
        return words.empty() ? std::string() : std::string(file_name_of(words.front()));
    }

    std::string read(std::string_view file) const {
        const UniqueFd fd(::openat(dir_, path(file).c_str(), O_RDONLY | O_CLOEXEC));
        std::string out;
        if (!fd.valid()) return out;
        std::array<char, 4096> buf;
        // The kernel hands these files out whole while they fit: a short read is their end.
        for (ssize_t n; (n = ::read(fd.get(), buf.data(), buf.size())) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < buf.size()) break;
        }
        return out;
    }

private:
    std::string path(std::string_view file) const {
        std::string out = folder_;
        out += '/';
        out += file;
        return out;
    }

    int dir_;
    std::string folder_;
};

// What /proc/N/stat tells about a process.
struct StatFacts {
    bool ended = true;  // a zombie, being torn down, or gone
    bool kernel_thread = false;
    std::string comm;  // the kernel's command name
    std::uint64_t start_ticks = 0;
};

// The number `count` fields on in `rest`, which begins with a field; 0 when there is none.
std::uint64_t number_after(std::string_view& rest, int count) {
    for (int field = 0; field < count; ++field) {
        const auto blank = rest.find(' ');
        if (blank == std::string_view::npos) return 0;
        rest.remove_prefix(blank + 1);
    }
    std::uint64_t number = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), number);
    return number;
}

// The command name lies between the first '(' and the last ')'; the state letter follows, the
// flags are the sixth field after it and the start time the nineteenth.
StatFacts stat_facts(std::string_view stat) {
    StatFacts facts;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 2 >= stat.size())
        return facts;
    std::string_view rest = stat.substr(close + 2);
    const char state = rest.front();
    facts.ended = state == 'Z' || state == 'X' || state == 'x';
    facts.comm = std::string(stat.substr(open + 1, close - open - 1));
    facts.kernel_thread = (number_after(rest, 6) & kKernelThread) != 0;
    facts.start_ticks = number_after(rest, 13);
    return facts;
}

// The name of a running process whose executable link could not be read, empty when it is not
// running. Another user's process is named by its command line, which only a running process
// has; the process state decides the rest.
std::string unlinked_name(const ProcessFolder& folder, bool absent) {
    std::string name;
    if (!absent && !(name = folder.started_file_name()).empty()) return name;
    StatFacts facts = stat_facts(folder.read("stat"));
    if (facts.ended) return {};
    if (absent && !facts.kernel_thread) name = folder.started_file_name();
    return name.empty() ? std::move(facts.comm) : name;
}

// Calls `visit` (pid, folder) for each process folder of /proc in the list's order until it
// returns true; false when the list cannot be taken.
template <class Visit>
bool walk_folders(Visit visit) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
    if (!dir) return false;
    const int proc = ::dirfd(dir.get());
    while (const dirent* d = ::readdir(dir.get())) {
        const auto pid = pid_of(d->d_name);
        if (pid && visit(*pid, ProcessFolder(proc, d->d_name))) break;
    }
    return true;
}

ProcessFolder folder_of(std::uint32_t pid) { return ProcessFolder(AT_FDCWD, "/proc/" + std::to_string(pid)); }

// The file name of the program a "#!" script names to run it, as that program is started: the
// interpreter's ("#!/bin/sh -e" gives "sh"), or for env the program env starts ("#!/usr/bin/env
// -S python3 -W ignore" gives "python3"). `script` is read as the process sees it; empty when it
// cannot be read or has no "#!" line.
std::string script_interpreter(std::uint32_t pid, const std::string& script) {
    if (script.empty()) return {};
    const std::string path = script.starts_with('/') ? script : "/proc/" + std::to_string(pid) + "/cwd/" + script;
    // Only a regular file is opened: opening a device or a FIFO can block or do something.
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return {};
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    std::array<char, kShebangBytes> buf;
    const ssize_t n = fd.valid() ? ::read(fd.get(), buf.data(), buf.size()) : -1;
    if (n <= 0) return {};
    std::string_view line(buf.data(), static_cast<std::size_t>(n));
    if (!line.starts_with("#!")) return {};
    line = line.substr(2, line.find('\n') - 2);
    const std::vector<std::string_view> blank_words = blank_separated(line);
    const std::vector<std::string> words(blank_words.begin(), blank_words.end());
    if (words.empty()) return {};
    if (file_name_of(words.front()) != "env") return std::string(file_name_of(words.front()));
    // env's own options with their arguments, then its variable settings, come before the program
    // it starts.
    std::size_t at = script_word(words);
    while (at < words.size() && words[at].find('=') != std::string::npos) ++at;
    return at < words.size() ? std::string(file_name_of(words[at])) : std::string();
}

}  // namespace

// A readable executable link decides alone: only a process that has not begun to end has one.
bool walk_processes(const std::function<bool(const ProcessEntry&)>& visit) {
    ProcessEntry entry;
    return walk_folders([&](std::uint32_t pid, const ProcessFolder& folder) {
        bool absent = false;
        entry.pid = pid;
        entry.exe_name = folder.linked_file_name(absent);
        if (entry.exe_name.empty()) entry.exe_name = unlinked_name(folder, absent);
        return !entry.exe_name.empty() && visit(entry);  // an empty name: ended, or gone while we looked
    });
}

std::optional<ProcessLinks> read_process_links() {
    ProcessLinks links;
    const bool taken = walk_folders([&](std::uint32_t pid, const ProcessFolder& folder) {
        bool absent = false;
        std::string name = folder.linked_file_name(absent);
        if (name.empty())
            links.unlinked.push_back({pid, absent});
        else
            links.linked.push_back({pid, std::move(name)});
        return false;
    });
    if (!taken) return std::nullopt;
    return links;
}

std::string unlinked_name(const UnlinkedProcess& process) {
    return unlinked_name(folder_of(process.pid), process.absent);
}

std::string command_name(std::uint32_t pid) {
    std::string name = folder_of(pid).read("comm");
    if (name.ends_with('\n')) name.pop_back();
    return name;
}

std::vector<std::string> command_line(std::uint32_t pid) { return folder_of(pid).command_line(); }

std::size_t script_word(const std::vector<std::string>& words) {
    const InterpreterOptions* options = words.empty() ? nullptr : options_of(file_name_of(words.front()));
    std::size_t at = 1;
    while (at < words.size() && words[at].starts_with('-')) at += takes_next_word(options, words[at]) ? 2 : 1;
    return std::min(at, words.size());
}

bool runs_script(std::uint32_t pid, std::string_view program, const std::string& script) {
    const std::string_view name = file_name_of(script);
    if (name.empty()) return false;
    if (command_name(pid) == name.substr(0, kCommandNameBytes)) return true;
    const std::string_view started = file_name_of(program);
    return !started.empty() && script_interpreter(pid, script) == started;
}

std::string executable_path(std::uint32_t pid) {
    bool absent = false;
    return folder_of(pid).executable_path(absent);
}

bool runs_as_this_user(std::uint32_t pid) {
    const std::string status = folder_of(pid).read("status");
    constexpr std::string_view kUid = "\nUid:";
    const auto at = status.find(kUid);
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(status).substr(at + kUid.size());
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    return ec == std::errc{} && uid == ::getuid();
}

std::optional<ProcessIdentity> running_process(std::uint32_t pid) {
    const StatFacts facts = stat_facts(folder_of(pid).read("stat"));
    if (facts.ended) return std::nullopt;
    return ProcessIdentity{pid, facts.start_ticks};
}

}  // namespace tarvelin
