#include "backup/zip_write.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <zlib.h>

#include "backup/deflate_whole.hpp"
#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "backup/ordered_batches.hpp"
#include "backup/zip_records.hpp"
#include "util/unique_fd.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr std::uint64_t kEntryLimit = kZip32Limit;
// Chunks are compressed on their own; each is primed with the end of the one before it, so
// the split costs next to nothing in size.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kDictionary = 32 * 1024;
// Deflate can grow data that does not compress by a few bytes in ten thousand: files this near
// the limit get room for ZIP64 sizes in their local header.
constexpr std::uint64_t kZip64LocalFrom = kEntryLimit - (16u << 20);
constexpr std::size_t kOutBuffer = 1 << 20;
constexpr std::uint64_t kWriteBehind = 8 << 20;
constexpr unsigned kMaxWorkers = 8;
// Small files go to the workers in batches: handing over each on its own costs more than
// compressing it.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchPieces = 256;

constexpr const char* kStartFailed = "zip 写入失败";
constexpr const char* kDataFailed = "zip 写入数据失败";
constexpr const char* kManifestFailed = "zip 写入清单失败";

// One piece of an entry, compressed, or why it is not.
struct Chunk {
    std::string data;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;      // bytes before compression
    bool compressed = true;      // false when the compressor failed
    bool passed_over = false;    // the file was no longer a regular file
    bool stopped = false;        // the stop was requested before the file was read
    std::string unread;          // the system's text when the file could not be read
};

class Deflater {
public:
    // Level 6 with the largest hash table, as the ZIP library the archives were first written
    // with does, so that its archives and these compress alike.
    Deflater() { ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ok_) deflateEnd(&z_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // A chunk that is not the last ends on a byte boundary without closing the stream, so the
    // next chunk's output can follow it directly.
    bool run(const std::string& input, const std::string& dictionary, bool last, std::string& out) {
        if (!ok_ || deflateReset(&z_) != Z_OK) return false;
        if (!dictionary.empty() &&
            deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) != Z_OK) {
            return false;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z_.avail_in = static_cast<uInt>(input.size());
        out.resize(deflateBound(&z_, input.size()) + 16);
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + z_.total_out);
            z_.avail_out = static_cast<uInt>(out.size() - z_.total_out);
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) return false;
            if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
            out.resize(out.size() * 2);
        }
        out.resize(z_.total_out);
        return true;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// An entry's only chunk is compressed whole by the faster compressor; the chunks of a larger
// entry need zlib, which can end a chunk on a byte boundary and prime the next with its end.
Chunk compress_chunk(const std::string& input, const std::string& dictionary, bool first, bool last) {
    Chunk chunk;
    chunk.size = input.size();
    chunk.crc = crc32_of(0, input);
    if (first && last) {
        chunk.compressed = deflate_whole(input, chunk.data);
        return chunk;
    }
    // One stream per worker thread, reset for every chunk: setting one up costs more than
    // compressing a chunk.
    thread_local Deflater deflater;
    chunk.compressed = deflater.run(input, dictionary, last, chunk.data);
    return chunk;
}

// The archive's bytes, gathered into larger writes, into the file or through its seal. Offsets are
// those of the archive. With `write_behind`, for an archive that is flushed before it is named,
// the bytes written are sent on to the disk every few MiB, so that the flush does not wait for the
// whole archive at its end.
class ArchiveOut {
public:
    ArchiveOut(int fd, ArchiveSeal* seal, bool write_behind) : fd_(fd), seal_(seal), write_behind_(write_behind) {
        if (seal) {
            base_ = seal->size();
        } else {
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
        }
        behind_ = base_;
    }
    int fd() const { return fd_; }
    std::uint64_t offset() const { return base_ + buffer_.size(); }

    Status append(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > kOutBuffer) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (bytes.size() < kOutBuffer) {
            buffer_.append(bytes);
            return {};
        }
        return write(bytes);
    }
    // Appends bytes that `patch` rewrites later.
    Status hold(std::string_view bytes) {
        if (!seal_) return append(bytes);
        if (auto flushed = flush(); !flushed) return flushed;
        if (auto held = seal_->hold(bytes); !held) return held;
        base_ += bytes.size();
        return {};
    }
    Status flush() {
        if (auto written = write(buffer_); !written) return written;
        buffer_.clear();
        if (write_behind_ && base_ - behind_ >= kWriteBehind) {
            start_writeback(fd_, behind_, base_ - behind_);
            behind_ = base_;
        }
        return {};
    }
    // Rewrites bytes held.
    Status patch(std::uint64_t at, std::string_view bytes) {
        if (auto flushed = flush(); !flushed) return flushed;
        return seal_ ? seal_->fill(at, bytes) : pwrite_full(fd_, bytes, at);
    }

private:
    Status write(std::string_view bytes) {
        if (auto written = seal_ ? seal_->append(bytes) : pwrite_full(fd_, bytes, base_); !written) return written;
        base_ += bytes.size();
        return {};
    }

    int fd_;
    ArchiveSeal* seal_;
    bool write_behind_;
    std::uint64_t base_ = 0;
    std::uint64_t behind_ = 0;  // where the bytes not yet sent on to the disk begin
    std::string buffer_;
};

std::string read_failure(std::string_view name, const std::string& text) {
    return "读取 " + std::string(name) + " 失败：" + text;
}

// The file opened for reading through a handle that cannot read, taken first: a link in the
// file's place is followed, and whatever it leads to is looked at before anything opens it.
// `own_fds` is the folder /proc/self/fd, through which the handle is opened again for reading.
Result<std::optional<UniqueFd>> open_through_handle(int folder_fd, int own_fds, const std::string& path) {
    const UniqueFd handle(::openat(folder_fd, path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!handle.valid() || ::fstat(handle.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<UniqueFd>();
    UniqueFd file(::openat(own_fds, std::to_string(handle.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return fail(os_error_text(errno));
    return std::optional<UniqueFd>(std::move(file));
}

// The file opened for reading, or none when it is not a regular file. It is opened without
// blocking and without following a link in its own name, and looked at before it is read, so a
// FIFO put in a file's place is never read or waited for, and nothing a link leads to is opened
// unlooked at (only a device node put under the file's own name would be opened, and not read,
// which takes rights over that device already). A name that is a link, or one that cannot be
// opened so (a socket), goes through a handle, which also gives the error, the system's text. For
// a plain file that is two calls fewer than the handle's way.
Result<std::optional<UniqueFd>> open_regular(int folder_fd, int own_fds, const std::string& path) {
    UniqueFd file(::openat(folder_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return open_through_handle(folder_fd, own_fds, path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(file));
}

// What a worker is given: a file to open, read and compress whole, or a chunk read before. It
// holds nothing of the caller's, whose names may be gone before a stopped run's workers are.
struct Input {
    std::string path;          // the file below the folder; empty when `data` holds the chunk
    std::uint64_t size = 0;    // the most that is read of the file
    std::string data;
    std::string dictionary;
    bool first = true;
    bool last = true;
};

// Where the files are read from, as the workers see it.
struct Sources {
    int folder_fd;
    int own_fds;
    std::stop_token stop;
};

// A file of at most one chunk, read into `content` (a buffer the caller keeps for the files of a
// batch): the file is closed before its content is compressed.
Chunk compress_file(const Input& input, const Sources& sources, std::string& content) {
    Chunk outcome;
    if (sources.stop.stop_requested()) {
        outcome.stopped = true;
        return outcome;
    }
    {
        auto file = open_regular(sources.folder_fd, sources.own_fds, input.path);
        if (!file) {
            outcome.unread = file.error();
            return outcome;
        }
        if (!*file) {
            outcome.passed_over = true;
            return outcome;
        }
        content.resize(static_cast<std::size_t>(input.size));
        auto got = read_full((*file)->get(), content.data(), content.size());
        if (!got) {
            outcome.unread = got.error();
            return outcome;
        }
        content.resize(*got);
    }
    return compress_chunk(content, {}, true, true);
}

// One worker's job: pieces compressed one after the other, written in the same order.
std::vector<Chunk> compress_batch(const std::vector<Input>& inputs, const Sources& sources) {
    std::vector<Chunk> chunks;
    chunks.reserve(inputs.size());
    std::string content;  // one for the batch: a buffer for every file costs its allocation and zeroing
    for (const auto& input : inputs) {
        chunks.push_back(input.path.empty() ? compress_chunk(input.data, input.dictionary, input.first, input.last)
                                            : compress_file(input, sources, content));
    }
    return chunks;
}

// Reads up to `len` bytes of an entry's content into `buf`; the count, or the error text.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t len)>;

}  // namespace

class ZipWriter {
public:
    ZipWriter(int fd, int folder_fd, unsigned workers, std::stop_token stop, SyncFn flush_ahead, ArchiveSeal* seal)
        : out_(fd, seal, flush_ahead != nullptr),
          flush_ahead_(flush_ahead),
          // Opened once: looking up /proc/self for every file costs more than reading a small one.
          own_fds_(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)),
          sources_{folder_fd, own_fds_.get(), std::move(stop)},
          batches_(workers, {kBatchBytes, kBatchPieces},
                   [sources = sources_](const std::vector<Input>& inputs) { return compress_batch(inputs, sources); },
                   [this](const Place& place, const Chunk& chunk) { return write_chunk(place, chunk); }) {}

    Status add(std::string_view name, std::string_view path, std::uint64_t size) {
        if (size > kEntryLimit) return fail_in_order(kDataFailed);
        if (size > kChunk) return add_large(name, path, size);
        return submit({name, size, true, true, false}, {std::string(path), size, {}, {}, true, true});
    }

    Result<ZipWritten> finish(Manifest& manifest) {
        if (auto done = batches_.drain(); !done) return fail(done.error());
        auto flushed_ahead = start_flush_ahead();
        ZipWritten written{entries_.size(), std::move(passed_over_), {}};
        for (const auto& name : written.passed_over) manifest.files.erase(name);
        for (const auto index : shortened_) {
            manifest.files[std::string(entries_[index].name)].size = entries_[index].size;
        }
        written.manifest_json = manifest_to_json(manifest);
        const std::string& listing = written.manifest_json;
        std::size_t at = 0;
        const auto read_listing = [&](char* buf, std::size_t len) -> Result<std::size_t> {
            const std::size_t n = std::min(len, listing.size() - at);
            std::memcpy(buf, listing.data() + at, n);
            at += n;
            return n;
        };
        if (auto added = add_chunks(kManifestEntry, true, listing.size(), read_listing); !added) {
            return fail(added.error());
        }
        if (auto done = batches_.drain(); !done) return fail(done.error());
        const std::uint64_t directory = out_.offset();
        for (const auto& entry : entries_) {
            if (auto w = out_.append(central_record(entry)); !w) return fail(w.error());
        }
        const std::uint64_t directory_size = out_.offset() - directory;
        if (auto w = out_.append(end_records(entries_.size(), directory, directory_size)); !w) return fail(w.error());
        if (auto w = out_.flush(); !w) return fail(w.error());
        // An error the early flush met is reported to no later flush of the same file.
        if (flushed_ahead.valid()) {
            if (const int code = flushed_ahead.get(); code != 0) return fail(os_error_text(code));
        }
        return written;
    }

private:
    // Where a compressed piece belongs.
    struct Place {
        std::string_view name;
        std::uint64_t size;  // of the content, as expected
        bool first;
        bool last;
        bool manifest;
    };

    // The files' entries flushed to the disk on a thread of their own while the manifest and the
    // central directory are made, so that the flush before the archive gets its name has only
    // those left: the flush's error code (0 when it succeeds), waited for as the result goes.
    std::future<int> start_flush_ahead() {
        if (!flush_ahead_ || !out_.flush()) return {};
        try {
            return std::async(std::launch::async, [sync = flush_ahead_, fd = out_.fd()] {
                return sync(fd) == 0 ? 0 : errno;
            });
        } catch (const std::system_error&) {
            return {};  // no thread to spare: the final flush does it all
        }
    }

    // A file of more than one chunk is read here, so that each chunk's dictionary is the end of
    // the one before it.
    Status add_large(std::string_view name, std::string_view path, std::uint64_t size) {
        auto file = open_regular(sources_.folder_fd, sources_.own_fds, std::string(path));
        if (!file) return fail_in_order(read_failure(name, file.error()));
        if (!*file) {
            if (auto done = batches_.drain(); !done) return done;
            passed_over_.emplace_back(name);
            return {};
        }
        const int in = (*file)->get();
        return add_chunks(name, false, size, [&](char* buf, std::size_t len) -> Result<std::size_t> {
            // Stopped, the run does not wait for the chunks before.
            if (sources_.stop.stop_requested()) return fail(kStoppedText);
            auto got = read_full(in, buf, len);
            if (!got) return fail_in_order(read_failure(name, got.error()));
            return got;
        });
    }

    // Reads at most `size` bytes in chunks and hands each to a worker; a chunk that reads short
    // is the last.
    Status add_chunks(std::string_view name, bool manifest, std::uint64_t size, const ReadFn& read) {
        std::uint64_t left = size;
        std::string dictionary;
        for (bool first = true;; first = false) {
            std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)), '\0');
            auto got = read(chunk.data(), chunk.size());
            if (!got) return fail(got.error());
            const bool last = *got < chunk.size() || *got == left;
            chunk.resize(*got);
            left -= *got;
            std::string tail = last ? std::string() : chunk.substr(chunk.size() - kDictionary);
            Input input{{}, 0, std::move(chunk), std::move(dictionary), first, last};
            if (auto queued = submit({name, size, first, last, manifest}, std::move(input)); !queued) return queued;
            if (last) return {};
            dictionary = std::move(tail);
        }
    }

    // An error found here comes after those of the entries before it.
    Error fail_in_order(const std::string& text) {
        if (auto done = batches_.drain(); !done) return fail(done.error());
        return fail(text);
    }

    Status submit(const Place& place, Input input) {
        const std::uint64_t bytes = input.path.empty() ? input.data.size() : input.size;
        return batches_.add(place, std::move(input), bytes);
    }

    Status write_chunk(const Place& place, const Chunk& chunk) {
        if (chunk.stopped) return fail(kStoppedText);
        if (!chunk.unread.empty()) return fail(read_failure(place.name, chunk.unread));
        if (chunk.passed_over) {
            passed_over_.emplace_back(place.name);
            return {};
        }
        const char* data_failed = place.manifest ? kManifestFailed : kDataFailed;
        if (!chunk.compressed) return fail(data_failed);
        if (place.first) {
            entries_.push_back({place.name, 0, 0, 0, out_.offset(), place.size >= kZip64LocalFrom});
        }
        auto& entry = entries_.back();
        if (place.last && entry.size + chunk.size < place.size) shortened_.push_back(entries_.size() - 1);
        if (place.first) {
            // A one-chunk entry knows its header now; a longer one gets it rewritten at its end.
            if (place.last) account(entry, chunk);
            const std::string header = local_header(entry, entry.zip64_local);
            if (auto w = place.last ? out_.append(header) : out_.hold(header); !w) {
                return fail(with_cause(place.manifest ? kManifestFailed : kStartFailed, w.error()));
            }
            if (place.last) return with_cause(data_failed, out_.append(chunk.data));
        }
        account(entry, chunk);
        if (!entry.zip64_local && entry.compressed >= kZip32Limit) return fail(data_failed);
        if (auto w = out_.append(chunk.data); !w) return with_cause(data_failed, w);
        if (place.last) return with_cause(data_failed, out_.patch(entry.offset, local_header(entry, entry.zip64_local)));
        return {};
    }

    // A write that failed says what failed and the system's cause ("No space left on device").
    static std::string with_cause(const char* what, const std::string& cause) { return std::string(what) + "：" + cause; }
    static Status with_cause(const char* what, const Status& written) {
        if (written) return {};
        return fail(with_cause(what, written.error()));
    }

    static void account(ZipEntryRecord& entry, const Chunk& chunk) {
        entry.crc = entry.size == 0 ? chunk.crc
                                    : static_cast<std::uint32_t>(crc32_combine(entry.crc, chunk.crc,
                                                                               static_cast<z_off_t>(chunk.size)));
        entry.size += chunk.size;
        entry.compressed += chunk.data.size();
    }

    ArchiveOut out_;
    SyncFn flush_ahead_;
    UniqueFd own_fds_;
    Sources sources_;
    std::vector<ZipEntryRecord> entries_;
    std::vector<std::size_t> shortened_;     // entries that ended before the size expected
    std::vector<std::string> passed_over_;
    // Last, so that its threads are stopped before what they use goes away.
    OrderedBatches<Place, Input, Chunk> batches_;
};
unsigned default_zip_workers() {
    static const unsigned workers = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return std::clamp(static_cast<unsigned>(cpus), 1u, kMaxWorkers);
    }();
    return workers;
}

ZipStream::ZipStream(int fd, int folder_fd, unsigned workers, std::stop_token stop, SyncFn flush_ahead,
                     ArchiveSeal* seal)
    : writer_(std::make_unique<ZipWriter>(fd, folder_fd, std::clamp(workers, 1u, kMaxWorkers), std::move(stop),
                                          flush_ahead, seal)) {}

ZipStream::~ZipStream() = default;

Status ZipStream::add(std::string_view name, std::string_view path, std::uint64_t size) {
    if (error_) return fail(*error_);
    auto added = writer_->add(name, path, size);
    if (!added) error_ = added.error();
    return added;
}

Result<ZipWritten> ZipStream::finish(Manifest& manifest) {
    if (error_) return fail(*error_);
    auto written = writer_->finish(manifest);
    if (!written) error_ = written.error();
    return written;
}

Result<ZipWritten> write_zip(int fd, Manifest& manifest, int folder_fd, unsigned workers, std::stop_token stop,
                             SyncFn flush_ahead, ArchiveSeal* seal) {
    std::uint64_t chunks = 1;
    for (const auto& [name, stat] : manifest.files) chunks += 1 + stat.size / kChunk;
    ZipStream stream(fd, folder_fd, static_cast<unsigned>(std::clamp<std::uint64_t>(chunks, 1, std::max(workers, 1u))),
                     std::move(stop), flush_ahead, seal);
    for (const auto& [name, stat] : manifest.files) {
        if (auto added = stream.add(name, name, stat.size); !added) return fail(added.error());
    }
    return stream.finish(manifest);
}

}  // namespace tarvelin
