#pragma once
// The user's own folders, found one way by every part that keeps or looks for files there: an XDG
// variable when it names an absolute folder, else a folder inside the home folder, which is $HOME
// when that is absolute, else the account's home in the password database. A launcher or service
// may start the program with neither variable; a path relative to wherever it was started is
// never taken.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tarvelin {

// Why a user folder is missing, for the log lines of the parts that needed it.
inline constexpr std::string_view kNoUserFolder = "找不到用户的主目录：环境中没有绝对路径的 HOME，账户也没有主目录";

// The home folder the password database gives the account `user`; none when the account has no
// entry there or its home is not an absolute path.
std::optional<std::filesystem::path> account_home(uid_t user);

struct UserFolders {
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> config;  // $XDG_CONFIG_HOME, else ~/.config
    std::optional<std::filesystem::path> data;    // $XDG_DATA_HOME, else ~/.local/share
};

// The folders from the process's environment; `account` is asked for the home folder only when
// $HOME gives none.
UserFolders user_folders(const std::function<std::optional<std::filesystem::path>()>& account);

// The running user's folders (the account of the effective user id).
UserFolders user_folders();

// The desktop's documents folder as xdg-user-dirs names it in the configuration folder's
// "user-dirs.dirs" ("$HOME/Documents" or an absolute path); none when it names none.
std::optional<std::filesystem::path> documents_folder(const UserFolders& folders);

}  // namespace tarvelin
