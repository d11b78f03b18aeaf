#pragma once
// Writes a backup archive: one Deflate entry per file of the manifest, in its order, then the
// manifest itself as the last entry. Files are compressed on several workers at once (a large
// file in independent chunks of a fixed size) and written in order; the bytes do not depend on
// the number of workers, and a file of up to one chunk is a single Deflate stream at level 6.
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/backup_manifest.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Where the entries' bytes are read from: the file whose path below the source folder is the
// entry's name, or the path given for the entry where its name does not spell its file's path
// (a backslash in a file name, bytes that are not UTF-8).
struct SourceFiles {
    int folder_fd = -1;
    std::map<std::string, std::string> renamed;  // entry name to path relative to the folder
};

// Compression workers when the caller does not say: the CPUs this process may run on, at most 8.
unsigned default_zip_workers();

struct ZipWritten {
    std::uint64_t entries = 0;                // data entries written
    std::vector<std::string> passed_over;    // entries that were no longer regular files
};

// Writes the archive into `fd` from its current offset. A file is read only while it is a
// regular file (a link to one included): an entry whose file has become anything else is
// neither opened for reading nor written, and leaves `manifest` before the manifest entry is
// written. The error text: "读取 {entry} 失败：{system text}", "zip 写入失败", "zip 写入数据失败"
// (also for a file longer than 4,294,967,295 bytes), "zip 写入清单失败", or the system's text
// when the central directory cannot be written. Once `stop` is requested, the next read of a file
// fails with kStoppedText (file_io.hpp).
Result<ZipWritten> write_zip(int fd, Manifest& manifest, const SourceFiles& sources,
                             unsigned workers = default_zip_workers(), std::stop_token stop = {});

}  // namespace tarvelin
