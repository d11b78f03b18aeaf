#include "backup/zip_write.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <zlib.h>

#include "backup/deflate_whole.hpp"
#include "backup/file_io.hpp"
#include "backup/names.hpp"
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
constexpr unsigned kMaxWorkers = 8;
// Small files go to the workers in batches: handing over each on its own costs more than
// compressing it.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchPieces = 256;

constexpr const char* kStartFailed = "zip 写入失败";
constexpr const char* kDataFailed = "zip 写入数据失败";
constexpr const char* kManifestFailed = "zip 写入清单失败";

// One chunk of an entry, compressed.
struct Chunk {
    std::string data;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // bytes before compression
    bool ok = true;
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
        chunk.ok = deflate_whole(input, chunk.data);
        return chunk;
    }
    // One stream per worker thread, reset for every chunk: setting one up costs more than
    // compressing a chunk.
    thread_local Deflater deflater;
    chunk.ok = deflater.run(input, dictionary, last, chunk.data);
    return chunk;
}

// The archive's bytes, gathered into larger writes. Offsets are those of the file.
class ArchiveOut {
public:
    explicit ArchiveOut(int fd) : fd_(fd) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    std::uint64_t offset() const { return base_ + buffer_.size(); }

    Status append(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > kOutBuffer) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (bytes.size() < kOutBuffer) {
            buffer_.append(bytes);
            return {};
        }
        if (auto written = pwrite_full(fd_, bytes, base_); !written) return written;
        base_ += bytes.size();
        return {};
    }
    Status flush() {
        if (auto written = pwrite_full(fd_, buffer_, base_); !written) return written;
        base_ += buffer_.size();
        buffer_.clear();
        return {};
    }
    // Rewrites bytes already appended.
    Status patch(std::uint64_t at, std::string_view bytes) {
        if (auto flushed = flush(); !flushed) return flushed;
        return pwrite_full(fd_, bytes, at);
    }

private:
    int fd_;
    std::uint64_t base_ = 0;
    std::string buffer_;
};

// Reads up to `len` bytes of an entry's content into `buf`; the count, or the error text.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t len)>;

class ZipWriter {
public:
    ZipWriter(int fd, unsigned workers, std::size_t entries) : out_(fd), pool_(workers), window_(2 * workers + 2) {
        entries_.reserve(entries);
        manifest_.reserve(entries);
    }

    // Reads the content in chunks, hands each to a worker and writes what is done meanwhile.
    // `expected` is the size the content is thought to have; only the buffers depend on it.
    // `name` must stay until the archive is finished.
    Status add(std::string_view name, bool is_manifest, std::uint64_t expected, const ReadFn& read) {
        const std::size_t index = entries_.size();
        entries_.push_back({name, 0, 0, 0, 0, expected >= kZip64LocalFrom});
        manifest_.push_back(is_manifest);
        std::uint64_t total = 0;
        std::string dictionary;
        // A short first read is the whole content; one byte more than expected shows that it grew.
        std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(expected + 1, kChunk));
        auto current = read_chunk(read, capacity);
        if (!current) return fail(current.error());
        for (bool first = true;; first = false) {
            total += current->size();
            if (total > kEntryLimit) return fail(kDataFailed);
            std::string next;
            if (current->size() == capacity) {
                capacity = kChunk;
                auto more = read_chunk(read, capacity);
                if (!more) return fail(more.error());
                next = std::move(*more);
            }
            const bool last = next.empty();
            std::string tail;
            if (!last) tail = current->substr(current->size() - std::min(current->size(), kDictionary));
            if (auto queued = submit(index, first, last, std::move(*current), std::move(dictionary)); !queued) {
                return queued;
            }
            if (last) return {};
            dictionary = std::move(tail);
            *current = std::move(next);
        }
    }

    Status finish() {
        if (auto sent = send_batch(); !sent) return sent;
        while (!queue_.empty()) {
            if (auto done = drain_one(); !done) return done;
        }
        const std::uint64_t directory = out_.offset();
        for (const auto& entry : entries_) {
            if (auto w = out_.append(central_record(entry)); !w) return w;
        }
        const std::uint64_t directory_size = out_.offset() - directory;
        if (auto w = out_.append(end_records(entries_.size(), directory, directory_size)); !w) return w;
        return out_.flush();
    }

private:
    // Where a compressed chunk belongs.
    struct Place {
        std::size_t entry;
        bool first;
        bool last;
    };
    struct Input {
        std::string data;
        std::string dictionary;
        bool first;
        bool last;
    };
    // One worker's job: chunks compressed one after the other, written in the same order.
    struct Queued {
        std::vector<Place> places;
        std::future<std::vector<Chunk>> chunks;
    };

    static Result<std::string> read_chunk(const ReadFn& read, std::size_t capacity) {
        std::string chunk(capacity, '\0');
        auto got = read(chunk.data(), chunk.size());
        if (!got) return fail(got.error());
        chunk.resize(*got);
        return chunk;
    }

    Status submit(std::size_t entry, bool first, bool last, std::string input, std::string dictionary) {
        batch_bytes_ += input.size();
        batch_places_.push_back({entry, first, last});
        batch_inputs_.push_back({std::move(input), std::move(dictionary), first, last});
        if (batch_bytes_ < kBatchBytes && batch_places_.size() < kBatchPieces) return {};
        return send_batch();
    }

    Status send_batch() {
        if (batch_places_.empty()) return {};
        while (queue_.size() >= window_) {
            if (auto done = drain_one(); !done) return done;
        }
        std::packaged_task<std::vector<Chunk>()> task([inputs = std::move(batch_inputs_)] {
            std::vector<Chunk> chunks;
            chunks.reserve(inputs.size());
            for (const auto& input : inputs) {
                chunks.push_back(compress_chunk(input.data, input.dictionary, input.first, input.last));
            }
            return chunks;
        });
        queue_.push_back({std::move(batch_places_), task.get_future()});
        asio::post(pool_, std::move(task));
        batch_places_ = {};
        batch_inputs_ = {};
        batch_bytes_ = 0;
        return {};
    }

    Status drain_one() {
        Queued queued = std::move(queue_.front());
        queue_.pop_front();
        const std::vector<Chunk> chunks = queued.chunks.get();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (auto written = write_chunk(queued.places[i], chunks[i]); !written) return written;
        }
        return {};
    }

    Status write_chunk(const Place& place, const Chunk& chunk) {
        auto& entry = entries_[place.entry];
        const bool is_manifest = manifest_[place.entry];
        const char* data_failed = is_manifest ? kManifestFailed : kDataFailed;
        if (!chunk.ok) return fail(data_failed);
        if (place.first) {
            entry.offset = out_.offset();
            // A one-chunk entry knows its header now; a longer one gets it rewritten at its end.
            if (place.last) account(entry, chunk);
            if (!out_.append(local_header(entry, entry.zip64_local))) {
                return fail(is_manifest ? kManifestFailed : kStartFailed);
            }
            if (place.last) return out_.append(chunk.data) ? Status{} : fail(data_failed);
        }
        account(entry, chunk);
        if (!entry.zip64_local && entry.compressed >= kZip32Limit) return fail(data_failed);
        if (!out_.append(chunk.data)) return fail(data_failed);
        if (place.last && !out_.patch(entry.offset, local_header(entry, entry.zip64_local))) {
            return fail(data_failed);
        }
        return {};
    }

    static void account(ZipEntryRecord& entry, const Chunk& chunk) {
        entry.crc = entry.size == 0 ? chunk.crc
                                    : static_cast<std::uint32_t>(crc32_combine(entry.crc, chunk.crc,
                                                                               static_cast<z_off_t>(chunk.size)));
        entry.size += chunk.size;
        entry.compressed += chunk.data.size();
    }

    ArchiveOut out_;
    std::vector<ZipEntryRecord> entries_;
    std::vector<bool> manifest_;
    std::deque<Queued> queue_;
    std::vector<Place> batch_places_;
    std::vector<Input> batch_inputs_;
    std::size_t batch_bytes_ = 0;
    // Last, so that its threads are joined before the queue they fill goes away.
    asio::thread_pool pool_;
    std::size_t window_;
};

std::string read_failure(const std::string& name, const std::string& text) { return "读取 " + name + " 失败：" + text; }

// The entry's file opened for reading, or none when it is not a regular file: it is looked at
// through a handle that cannot read before anything opens it, so neither a device nor a FIFO
// put in a file's place is ever opened for reading. `own_fds` is the folder /proc/self/fd, through
// which the handle is opened again for reading.
Result<std::optional<UniqueFd>> open_regular(const SourceFiles& sources, int own_fds, const std::string& name,
                                             std::uint64_t& size) {
    const auto renamed = sources.renamed.find(name);
    const std::string& path = renamed != sources.renamed.end() ? renamed->second : name;
    const UniqueFd handle(::openat(sources.folder_fd, path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!handle.valid() || ::fstat(handle.get(), &st) != 0) return fail(read_failure(name, os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::optional<UniqueFd>();
    size = static_cast<std::uint64_t>(st.st_size);
    UniqueFd file(::openat(own_fds, std::to_string(handle.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return fail(read_failure(name, os_error_text(errno)));
    return std::optional<UniqueFd>(std::move(file));
}

}  // namespace

unsigned default_zip_workers() {
    static const unsigned workers = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return std::clamp(static_cast<unsigned>(cpus), 1u, kMaxWorkers);
    }();
    return workers;
}

Result<ZipWritten> write_zip(int fd, Manifest& manifest, const SourceFiles& sources, unsigned workers,
                             std::stop_token stop) {
    std::uint64_t chunks = 1;
    for (const auto& [name, stat] : manifest.files) chunks += 1 + stat.size / kChunk;
    ZipWriter writer(fd, static_cast<unsigned>(std::clamp<std::uint64_t>(chunks, 1, std::max(workers, 1u))),
                     manifest.files.size() + 1);

    // Opened once: looking up /proc/self for every file costs more than reading a small one.
    const UniqueFd own_fds(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ZipWritten written;
    for (const auto& [name, stat] : manifest.files) {
        if (stat.size > kEntryLimit) return fail(kDataFailed);
        std::uint64_t size = 0;
        auto file = open_regular(sources, own_fds.get(), name, size);
        if (!file) return fail(file.error());
        if (!*file) {
            written.passed_over.push_back(name);
            continue;
        }
        const int in = (*file)->get();
        std::uint64_t unread = size;  // of the size it had when looked at
        const auto read = [&](char* buf, std::size_t len) -> Result<std::size_t> {
            if (stop.stop_requested()) return fail(kStoppedText);
            auto got = read_full(in, buf, len, unread);
            if (!got) return fail(read_failure(name, got.error()));
            unread -= std::min<std::uint64_t>(unread, *got);
            return got;
        };
        if (auto added = writer.add(name, false, size, read); !added) return fail(added.error());
        ++written.entries;
    }
    for (const auto& name : written.passed_over) manifest.files.erase(name);
    const std::string listing = manifest_to_json(manifest);
    std::size_t at = 0;
    const auto read_listing = [&](char* buf, std::size_t len) -> Result<std::size_t> {
        const std::size_t n = std::min(len, listing.size() - at);
        std::memcpy(buf, listing.data() + at, n);
        at += n;
        return n;
    };
    if (auto added = writer.add(kManifestEntry, true, listing.size(), read_listing); !added) {
        return fail(added.error());
    }
    if (auto finished = writer.finish(); !finished) return fail(finished.error());
    return written;
}

}  // namespace tarvelin
