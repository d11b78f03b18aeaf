#pragma once
// Writes a backup archive: one Deflate entry per file of the manifest, in its order, then the
// manifest itself as the last entry.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "backup/manifest.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Where each entry's bytes are read from: entry names are texts for people and need not name
// the file exactly (a backslash in a file name, bytes that are not UTF-8).
using SourcePaths = std::map<std::string, std::filesystem::path>;

// The number of data entries written, or the error text. The archive appears under its name
// only once complete; an existing file of that name is never replaced.
Result<std::uint64_t> write_zip(const std::filesystem::path& archive, const Manifest& manifest,
                                const SourcePaths& sources);

}  // namespace tarvelin
