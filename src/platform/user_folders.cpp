/*
 * Works out the user's home, configuration and data folders and reads the documents folder from
 * the xdg-user-dirs file. Each XDG folder comes from its variable when that is absolute, else from
 * a fixed path under the home folder, so a missing home leaves those folders missing too. The home
 * is $HOME when absolute, else whatever the `account` callback answers.
 */
#include "platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tarvelin {
namespace fs = std::filesystem;
namespace {

// An unset variable and a relative value such as `rel/dir` both give none, so a path taken from
// the working directory is never returned.
std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !fs::path(value).is_absolute()) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> inside(const std::optional<fs::path>& home, const fs::path& relative) {
    if (!home) return std::nullopt;
    return *home / relative;
}

// The value of a line `XDG_DOCUMENTS_DIR="$HOME/…"` or `XDG_DOCUMENTS_DIR="/…"`; none for any
// other line. A backslash takes the next character as it is.
std::optional<fs::path> documents_line(std::string_view line, const std::optional<fs::path>& home) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
    const auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(kKey)) return std::nullopt;
    line.remove_prefix(kKey.size());
    skip_blanks();
    if (!line.starts_with('=')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    const bool in_home = line.starts_with("$HOME");
    if (in_home) {
        // Five is the length of "$HOME". After it only '/' or the closing quote may follow, so a
        // line holding "$HOMEX/a" names nothing.
        line.remove_prefix(5);
        if (!line.starts_with('/') && !line.starts_with('"')) return std::nullopt;
    } else if (!line.starts_with('/')) {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    if (!in_home) return fs::path(value);
    if (!home) return std::nullopt;
    // The leading '/' is cut before appending, because an absolute right side would replace the
    // home. With home /home/a, "$HOME/Documents" gives /home/a/Documents, and "$HOME" alone gives
    // /home/a.
    return value.empty() || value == "/" ? *home : *home / value.substr(1);
}

}  // namespace

std::optional<fs::path> account_home(uid_t user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no size hint, so 1024 bytes are tried first.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup is tried again.
    while ((error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // An account with no entry gives error 0 and a null `found`.
    if (error != 0 || !found || !found->pw_dir) return std::nullopt;
    fs::path home(found->pw_dir);
    if (!home.is_absolute()) return std::nullopt;
    return home;
}

UserFolders user_folders(const std::function<std::optional<fs::path>()>& account) {
    UserFolders folders;
    folders.home = absolute_variable("HOME");
    if (!folders.home) folders.home = account();
    folders.config = absolute_variable("XDG_CONFIG_HOME");
    if (!folders.config) folders.config = inside(folders.home, ".config");
    folders.data = absolute_variable("XDG_DATA_HOME");
    if (!folders.data) folders.data = inside(folders.home, fs::path(".local") / "share");
    return folders;
}

UserFolders user_folders() {
    return user_folders([] { return account_home(::geteuid()); });
}

std::optional<fs::path> documents_folder(const UserFolders& folders) {
    if (!folders.config) return std::nullopt;
    // A missing file fails the first getline, so the answer is none.
    std::ifstream in(*folders.config / "user-dirs.dirs");
    std::optional<fs::path> documents;
    for (std::string line; std::getline(in, line);) {
        // When several lines name the folder, the last one wins.
        if (auto named = documents_line(line, folders.home)) documents = std::move(named);
    }
    return documents;
}

}  // namespace tarvelin
