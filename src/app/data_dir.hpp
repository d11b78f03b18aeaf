#pragma once
// Where the program keeps its files: the portable folder beside the executable, the per-user
// application-data folder, or a folder of this user's own name in the temporary directory.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/user_folders.hpp"

namespace tarvelin {

inline constexpr const char* kAppIdentifier = "com.qelv.tarvelin";
inline constexpr const char* kPortableMarker = "tarvelin.portable";

// The executable's folder when the marker lies there as a regular file (links followed).
std::optional<std::filesystem::path> portable_dir_for(const std::filesystem::path& executable);

// Computed once per process: a marker placed or removed later changes nothing.
const std::optional<std::filesystem::path>& portable_base_dir();

// The per-user application-data folder: the user's data folder joined with the identifier; none
// when the user has no data folder.
std::optional<std::filesystem::path> app_data_dir(const UserFolders& folders);

// The rule itself, on given answers; data_dir() feeds it the process's own. The temporary
// folder is shared by all users: the fallback there is named after `user` ("tarvelin-{uid}"),
// so no other user's folder is ever taken for it.
std::filesystem::path choose_data_dir(const std::optional<std::filesystem::path>& portable,
                                      const std::optional<std::filesystem::path>& app_data,
                                      const std::filesystem::path& temp, uid_t user);

// Computed afresh at each call; never creates the folder. Whether the folder found may be used
// at all is decided when the instance claims it (claim_instance).
std::filesystem::path data_dir();

// In portable mode: the web view's profile folder "data/webview" beside the executable.
std::filesystem::path portable_webview_dir(const std::filesystem::path& portable_base);

// The folder holds the webhook key and backup passwords: it is made (or kept) readable by its
// owner only, and so are the settings and the database files already in it. Failures are
// left to the steps that write there.
void keep_data_folder_private(const std::filesystem::path& folder);

}  // namespace tarvelin
