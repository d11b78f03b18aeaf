#pragma once
// The backup manifest: which files an archive holds (size and modification time of each) and
// when the run built it. Written into every archive and kept beside the archives as the
// baseline of the next incremental run.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_crypto.hpp"
#include "backup/file_owner.hpp"

namespace tarvelin {

struct FileStat {
    std::uint64_t size = 0;          // bytes
    std::int64_t modified_ms = 0;    // last write, Unix milliseconds
    bool operator==(const FileStat&) const = default;
};

// Entry name to its file's stat, ordered by the UTF-8 bytes of the name.
using FileMap = std::map<std::string, FileStat>;

struct Manifest {
    FileMap files;
    std::int64_t base_time = 0;  // Unix seconds
    bool operator==(const Manifest&) const = default;
};

// {"files":{"name":[size,time],...},"baseTime":seconds}, compact.
std::string manifest_to_json(const Manifest& manifest);

// None when the text is not a valid manifest (a key twice, a wrong type, trailing text).
std::optional<Manifest> manifest_from_json(std::string_view text);

// The baseline kept beside the archives: the files as the last run that made an archive found
// them, the archives that hold those files at those versions, oldest first (the chain an
// incremental run adds to), and where these are encrypted, the check of the password of the
// newest.
struct Baseline {
    Manifest manifest;
    std::optional<std::vector<std::string>> archives;  // none: not known
    std::optional<PasswordCheck> password_check;
};

// The manifest's text with the baseline's "archives" and, when there is one, its
// "passwordCheck" ({"salt":hex,"value":hex}) added as last keys.
std::string baseline_to_json(std::string manifest_json, const std::vector<std::string>& archives,
                             const std::optional<PasswordCheck>& password_check);

// A baseline's text: none when it is not a valid manifest; its archives are not known when they
// are missing or not an array of names, its password check when it is missing or malformed.
std::optional<Baseline> baseline_from_json(std::string_view text);

// The baseline sidecar of the backup key in `dest`; empty when it is missing, invalid, or not a
// regular file of `owner`.
Baseline read_baseline(const std::filesystem::path& dest, std::string_view key, const FileOwner& owner);

std::uint64_t total_size(const FileMap& files);

}  // namespace tarvelin
