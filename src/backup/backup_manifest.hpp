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

// The baseline sidecar of the backup key in `dest`; empty when it is missing, invalid, or not a
// regular file of `owner`.
Manifest read_baseline(const std::filesystem::path& dest, std::string_view key, uid_t owner);

std::uint64_t total_size(const FileMap& files);

}  // namespace tarvelin
