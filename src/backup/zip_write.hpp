#pragma once
// Writes a backup archive: one Deflate entry per file, in the order they come, then the manifest
// itself as the last entry. Files are compressed on several workers at once (a large file in independent
// chunks of a fixed size) and written in order; the bytes do not depend on the number of workers,
// and a file of up to one chunk is a single Deflate stream at level 6.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_crypto.hpp"
#include "backup/backup_manifest.hpp"
#include "platform/file_sync.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Compression workers when the caller does not say: the CPUs this process may run on, at most 8.
unsigned default_zip_workers();

struct ZipWritten {
    std::uint64_t entries = 0;                // data entries written
    std::vector<std::string> passed_over;    // entries that were no longer regular files
    std::string manifest_json;               // the manifest entry's text
};

class ZipWriter;

// An archive written while its files are still being found: a file is opened, checked, read and
// compressed on a worker (a file of more than one chunk is read here, in chunks the workers
// compress), and the entries are written into `fd`, from its current offset, in the order they
// were added. A file is read only while it is a regular file (a link to one included): one that
// has become anything else is never waited for, read or written, and leaves the manifest. A
// file is read to at most the size it had when it was found; one that ends before that is written
// as it is, and the manifest takes the size written.
//
// The error texts: "读取 {entry} 失败：{system text}", "zip 写入失败", "zip 写入数据失败" or
// "zip 写入清单失败", each followed by "：{system text}" when the archive could not be written
// ("zip 写入数据失败" alone for a file longer than 4,294,967,295 bytes or data that does not
// compress), or the system's text when the central directory cannot be written. The first error is the stream's: it is the answer of
// every later call. Once `stop` is requested, the next read of a file fails with kStoppedText
// (file_io.hpp).
//
// With `flush_ahead`, for an archive that is flushed to the disk as it is, the files' entries are
// flushed with it while the manifest and the central directory are made; its failure fails the
// finish with the system's text.
//
// With `seal`, the archive is encrypted as it is written: its bytes go through the seal into `fd`
// from the seal's size on, and the seal's error is the answer of the call that met it (the finish
// leaves the seal's own finish to the caller).
class ZipStream {
public:
    ZipStream(int fd, int folder_fd, unsigned workers = default_zip_workers(), std::stop_token stop = {},
              SyncFn flush_ahead = nullptr, ArchiveSeal* seal = nullptr);
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // The entry `name` (which must stay until the archive is finished) of the file at `path`
    // below the folder, whose size was `size` when it was found.
    Status add(std::string_view name, std::string_view path, std::uint64_t size);

    // Writes what is still to come, then `manifest`, less the entries passed over and with the
    // size of each entry that ended early, as the last entry, and the central directory.
    Result<ZipWritten> finish(Manifest& manifest);

private:
    std::unique_ptr<ZipWriter> writer_;
    std::optional<std::string> error_;
};

// The manifest's files through a ZipStream, each read from its entry name's path below the folder.
Result<ZipWritten> write_zip(int fd, Manifest& manifest, int folder_fd,
                             unsigned workers = default_zip_workers(), std::stop_token stop = {},
                             SyncFn flush_ahead = nullptr, ArchiveSeal* seal = nullptr);

}  // namespace tarvelin
