#pragma once
// Writes a backup archive: one Deflate entry per file of the manifest, in its order, then the
// manifest itself as the last entry. Files are compressed on several workers at once (a large
// file in independent chunks of a fixed size) and written in order; the bytes do not depend on
// the number of workers, and a file of up to one chunk compresses exactly as a single Deflate
// stream at level 6 would.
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

// Compression workers when the caller does not say: the machine's cores, at most 8.
unsigned default_zip_workers();

// Writes the archive into `fd` from its current offset. The number of data entries written, or
// the error text: "读取 {entry} 失败：{system text}", "zip 写入失败", "zip 写入数据失败" (also for
// a file longer than 4,294,967,295 bytes), "zip 写入清单失败", or the system's text when the
// central directory cannot be written.
Result<std::uint64_t> write_zip(int fd, const Manifest& manifest, const SourcePaths& sources,
                                unsigned workers = default_zip_workers());

}  // namespace tarvelin
