#include "backup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <unicode/uchar.h>
#include <zip.h>

#include "backup/backup_crypto.hpp"
#include "backup/deflate_whole.hpp"
#include "backup/file_io.hpp"
#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "backup/ordered_batches.hpp"
#include "backup/staging.hpp"
#include "backup/zip_handle.hpp"
#include "platform/temp_folder.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;
// Entries up to this size are read as stored and inflated in one call, several times faster than
// the ZIP reader's stream; larger ones are streamed through it.
constexpr std::uint64_t kWhole = 1 << 20;
constexpr unsigned kMaxWorkers = 8;
// Small entries go to the workers in batches: handing over each on its own costs more than
// writing it.
constexpr std::size_t kBatchBytes = 256 * 1024;
// Every file written holds a descriptor until it is put in place: at most this many at once.
constexpr std::size_t kFilesInFlight = 256;

constexpr std::string_view kIllegal = "非法 zip 条目：";

struct ZipFileClose {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

std::string zip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string illegal(const std::string& name) { return std::string(kIllegal) + name; }

std::string entry_failure(const std::string& name, const std::string& text) {
    return "恢复 " + name + " 失败：" + text;
}

// The path of an entry below the destination, its components joined by '/': empty and "."
// components do not count. A backslash is a character of a name, as it is on this system and in
// the names backups store. None for a name that would land outside the destination: an absolute
// one or one with a component "..". (The ZIP reader gives a NUL in a name as a blank, so none
// reaches here.) Every other name is a file name like any other.
std::optional<std::string> entry_key(std::string_view name) {
    if (name.starts_with('/')) return std::nullopt;
    std::string key;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, end - at);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!key.empty()) key.push_back('/');
            key.append(part);
        }
        at = end + 1;
    }
    return key;
}

// One text for the names that a file system blind to case takes for the same: each character
// upper-cased, as exFAT's up-case table and NTFS compare names, then case-folded, so that the
// letters that upper-case alike or fold alike meet (Ä and ä, Ж and ж, ı and I). Bytes that are
// not UTF-8 stay as they are.
std::string folded(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t at = 0; at < key.size();) {
        const auto byte = static_cast<unsigned char>(key[at]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : key[at]);
            ++at;
            continue;
        }
        const Utf8Step step = next_utf8(key, at);
        if (step.valid) {
            append_utf8(out, static_cast<char32_t>(u_foldCase(u_toupper(static_cast<UChar32>(step.code_point)),
                                                              U_FOLD_CASE_DEFAULT)));
        } else {
            out.append(key.substr(at, step.size));
        }
        at += step.size;
    }
    return out;
}

// One entry of the archive, as its central directory gives it.
struct Entry {
    zip_uint64_t index = 0;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    bool encrypted = false;
    std::optional<std::string> key;  // none for an illegal name
    bool folder = false;
};

// A folder the restore writes into, reached from the destination one component at a time
// without following links.
struct Folder {
    UniqueFd fd;
    bool made = false;     // by this restore: nothing of a killed restore is in it
    bool unnamed = false;  // its file system makes files without a name, linked in without replacing
    bool listed = false;
    // The staging files that killed restores left, by the stem of the name each was to take.
    std::map<std::string, std::vector<std::string>> staged;
    std::optional<bool> case_blind;
};

// Staging files in the folder, by stem.
std::map<std::string, std::vector<std::string>> staged_in(int folder) {
    std::map<std::string, std::vector<std::string>> staged;
    for (auto& name : list_folder("/proc/self/fd/" + std::to_string(folder)).names) {
        std::string stem(staged_final_name(name));
        if (!stem.empty()) staged[std::move(stem)].push_back(std::move(name));
    }
    return staged;
}

// Whether files without a name can be made in the folder.
bool makes_unnamed_files(int folder, const FileCalls& files) {
    return UniqueFd(files.open(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)).valid();
}

// Whether the folder's file system takes names that differ in case only for one: a staging file
// (lower-case but for its base) looked up in upper case.
bool ignores_case(int folder, const FileCalls& files) {
    auto probe = StagedFile::create_named(folder, "tarvelin-case", 0600, files);
    if (!probe) return false;
    std::string upper = probe->staging_name();
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    struct stat st {};
    return ::fstatat(folder, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Copies the entry's content into the file through `buffer`, never past its declared size, and
// to its end, where the reader checks its CRC.
Status copy_entry(zip_file_t* zf, std::uint64_t declared, int out, std::string& buffer, const std::stop_token& stop) {
    buffer.resize(declared < kBuffer ? static_cast<std::size_t>(declared) + 1 : kBuffer);
    std::uint64_t total = 0;
    for (;;) {
        if (stop.stop_requested()) return fail(kStoppedText);
        const zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
        if (n < 0) return fail(zip_file_strerror(zf));
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        if (total > declared) return fail(zip_text(ZIP_ER_INCONS));
        if (auto w = write_full(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
    }
}

// Readers of the archive for the workers, each through a file description of its own: the ZIP
// library reads at its own file position. Made as they are first needed, then handed on.
class ArchiveReaders {
public:
    explicit ArchiveReaders(int archive_fd) : archive_fd_(archive_fd) {}

    void give_back(ZipHandle reader) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(reader));
    }

    Result<ZipHandle> take() {
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                ZipHandle reader = std::move(free_.back());
                free_.pop_back();
                return reader;
            }
        }
        const UniqueFd own(::open(("/proc/self/fd/" + std::to_string(archive_fd_)).c_str(), O_RDONLY | O_CLOEXEC));
        if (!own.valid()) return fail(os_error_text(errno));
        return open_zip(own.get());
    }

private:
    int archive_fd_;
    std::mutex mutex_;
    std::vector<ZipHandle> free_;
};

// What a worker is given: one file entry to write beside its place, without a name.
struct Job {
    std::size_t entry;
    zip_uint64_t index;
    std::uint64_t size;
    std::uint64_t compressed;
    std::uint32_t crc;
    bool stored;
    int folder_fd;
    std::string leaf;
    bool link_here;  // a file without a name, linked in by the worker where no file holds its name
};

// A written file, and whether it is in place already.
struct Written {
    Result<StagedFile> file;
    bool in_place = false;
};

// The files this restore wrote, by device and inode: the entry of each.
class WrittenFiles {
public:
    void add(const struct stat& st, std::size_t entry) {
        const std::lock_guard lock(mutex_);
        entries_.try_emplace({st.st_dev, st.st_ino}, entry);
    }
    std::optional<std::size_t> find(const struct stat& st) {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find({st.st_dev, st.st_ino});
        return found == entries_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    }

private:
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, std::size_t> entries_;
};

struct WorkerShared {
    ArchiveReaders readers;
    FileCalls files;
    std::stop_token stop;
    WrittenFiles written;
};

// No flush before a new name is given: were a file created under its name, nothing would be
// flushed either; the flush of a file that replaces another is replace's own.
int no_flush(int) { return 0; }

// A new name given on a worker cannot replace a file (the link fails where one is there), and the
// file is counted as written before it gets its name, so a later entry's check sees it.
Written link_in(Result<StagedFile> file, const Job& job, WorkerShared& shared) {
    struct stat st {};
    if (!job.link_here || ::fstat(file->fd(), &st) != 0) return {std::move(file), false};
    shared.written.add(st, job.entry);
    auto published = file->publish(std::span<const std::string>(&job.leaf, 1), no_flush);
    if (published) return {std::move(file), true};
    if (published.error() != os_error_text(EEXIST)) return {fail(published.error()), false};
    return {std::move(file), false};
}

// Buffers a worker keeps for the entries of a batch: one for every file would cost its allocation.
struct Buffers {
    std::string stored;
    std::string content;
};

// The content of a small entry into `buffers.content`: read as stored and inflated whole, its
// size and CRC checked as the ZIP reader checks them.
Status read_whole(zip_t* za, const Job& job, Buffers& buffers) {
    const std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, job.index, ZIP_FL_COMPRESSED));
    if (!zf) return fail(zip_strerror(za));
    std::string& stored = job.stored ? buffers.content : buffers.stored;
    stored.resize(static_cast<std::size_t>(job.compressed) + 1);
    const zip_int64_t n = zip_fread(zf.get(), stored.data(), stored.size());
    if (n < 0) return fail(zip_file_strerror(zf.get()));
    stored.resize(static_cast<std::size_t>(n));
    if (!job.stored) {
        thread_local const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
            libdeflate_alloc_decompressor());
        if (!decompressor) return fail(zip_text(ZIP_ER_MEMORY));
        buffers.content.resize(static_cast<std::size_t>(job.size));
        std::size_t out = 0;
        const auto inflated = libdeflate_deflate_decompress(decompressor.get(), stored.data(), stored.size(),
                                                            buffers.content.data(), buffers.content.size(), &out);
        if (inflated == LIBDEFLATE_INSUFFICIENT_SPACE) return fail(zip_text(ZIP_ER_INCONS));
        if (inflated != LIBDEFLATE_SUCCESS) return fail(zip_text(ZIP_ER_COMPRESSED_DATA));
        buffers.content.resize(out);
    }
    if (buffers.content.size() != job.size) return fail(zip_text(ZIP_ER_INCONS));
    if (crc32_of(0, buffers.content) != job.crc) return fail(zip_text(ZIP_ER_CRC));
    return {};
}

// The entry's content into the file: a small entry read whole, a larger one streamed.
Status write_content(zip_t* za, const Job& job, int fd, Buffers& buffers, const std::stop_token& stop) {
    if (job.size <= kWhole && job.compressed <= kWhole) {
        if (auto read = read_whole(za, job, buffers); !read) return read;
        return write_full(fd, buffers.content);
    }
    const std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, job.index, 0));
    if (!zf) return fail(zip_strerror(za));
    return copy_entry(zf.get(), job.size, fd, buffers.content, stop);
}

Written write_unnamed(zip_t* za, const Job& job, Buffers& buffers, WorkerShared& shared) {
    if (shared.stop.stop_requested()) return {fail(kStoppedText)};
    auto file = StagedFile::create_hidden(job.folder_fd, job.leaf, 0644, shared.files);
    if (!file) return {std::move(file)};
    if (auto written = write_content(za, job, file->fd(), buffers, shared.stop); !written) {
        return {fail(written.error())};
    }
    if (shared.stop.stop_requested()) return {fail(kStoppedText)};
    return link_in(std::move(file), job, shared);
}

// Batches small enough that the files of all those in flight stay within kFilesInFlight.
BatchLimits batch_limits(unsigned workers) {
    return {kBatchBytes, std::max<std::size_t>(1, kFilesInFlight / batches_in_flight(workers))};
}

std::vector<Written> write_batch(const std::vector<Job>& jobs, WorkerShared& shared) {
    std::vector<Written> written;
    written.reserve(jobs.size());
    auto reader = shared.readers.take();
    Buffers buffers;
    for (const auto& job : jobs) {
        written.push_back(reader ? write_unnamed(reader->get(), job, buffers, shared) : Written{fail(reader.error())});
    }
    if (reader) shared.readers.give_back(std::move(*reader));
    return written;
}

// One extraction. The entries are taken in the archive's order here: each is checked, its
// folders made, and a file entry handed to a worker, which writes it beside its place without a
// name and, where that file can be linked in without replacing anything, gives it its name. Here
// again, in the same order, each written file is checked and put in place where the worker did
// not. So the first entry that fails ends the extraction with every entry before it in place; of
// those after it, only what the workers had linked in by then (at most the files in flight) is
// in place, the rest vanishes unnamed.
class Extraction {
public:
    Extraction(int archive_fd, UniqueFd dest, std::stop_token stop, const RestoreTuning& tuning)
        : stop_(std::move(stop)),
          tuning_(tuning),
          owner_(::geteuid(), probe_owner(dest.get(), tuning.files).value_or(::geteuid())),
          stop_workers_(stop_, [this] { abandon_.request_stop(); }),
          shared_{ArchiveReaders(archive_fd), tuning.files, abandon_.get_token(), {}},
          batches_(std::clamp(tuning.workers, 1u, kMaxWorkers),
                   batch_limits(std::clamp(tuning.workers, 1u, kMaxWorkers)),
                   [&shared = shared_](const std::vector<Job>& jobs) { return write_batch(jobs, shared); },
                   [this](const Pending& pending, Written& written) {
                       return put_in_place_or_abandon(pending, written);
                   }) {
        Folder root;
        root.fd = std::move(dest);
        root.unnamed = makes_unnamed_files(root.fd.get(), tuning.files);
        folders_.emplace("", std::move(root));
    }

    ~Extraction() {
        // Workers still writing were given entries after a failure: they stop, and what they
        // wrote vanishes.
        abandon_.request_stop();
    }

    Result<std::uint64_t> run(ZipHandle archive) {
        std::optional<std::string> unlisted = list(archive.get());
        shared_.readers.give_back(std::move(archive));
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (stop_.stop_requested()) return fail(kStoppedText);
            if (auto taken = take(i); !taken) return after_those_before(taken.error());
        }
        if (unlisted) return after_those_before(*unlisted);
        if (auto done = batches_.drain(); !done) return fail(done.error());
        return written_;
    }

private:
    // Where a written file goes, and for which entry.
    struct Pending {
        std::size_t entry;
        Folder* folder;
        std::string leaf;
    };

    // The entries as the central directory lists them; the error of one that cannot be read ends
    // the list.
    std::optional<std::string> list(zip_t* za) {
        const zip_int64_t count = zip_get_num_entries(za, 0);
        entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            // Names as the bytes they are: a name without the UTF-8 flag is no code page's text
            // here, and its control characters stay what they were.
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return zip_strerror(za);
            Entry entry{static_cast<zip_uint64_t>(i), st.name, st.size, st.comp_size, st.crc, st.comp_method,
                        st.encryption_method != ZIP_EM_NONE, {}, false};
            entry.key = entry_key(entry.name);
            entry.folder = entry.name.ends_with('/');
            entries_.push_back(std::move(entry));
        }
        return std::nullopt;
    }

    // An error of an entry comes after every entry before it has been put in place.
    Error after_those_before(const std::string& error) {
        if (error != kStoppedText) {
            if (auto done = batches_.drain(); !done) return fail(done.error());
        }
        return fail(error);
    }

    Status take(std::size_t i) {
        const Entry& entry = entries_[i];
        if (entry.name == kManifestEntry) return {};
        if (!entry.key || (entry.key->empty() && !entry.folder)) return fail(illegal(entry.name));
        // Only stored and Deflate entries are backups' own; others are refused as the reader would.
        if (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE) {
            return fail(entry_failure(entry.name, zip_text(ZIP_ER_COMPNOTSUPP)));
        }
        if (entry.encrypted) return fail(entry_failure(entry.name, zip_text(ZIP_ER_NOPASSWD)));
        const std::string& key = *entry.key;
        if (entry.folder) {
            auto folder = folder_of(key, entry);
            return folder ? Status{} : fail(folder.error());
        }
        const std::size_t slash = key.rfind('/');
        auto folder = folder_of(slash == std::string::npos ? std::string() : key.substr(0, slash), entry);
        if (!folder) return fail(folder.error());
        std::string leaf = slash == std::string::npos ? key : key.substr(slash + 1);
        return batches_.add(Pending{i, *folder, leaf},
                            Job{i, entry.index, entry.size, entry.compressed, entry.crc, entry.method == ZIP_CM_STORE,
                                (*folder)->fd.get(), leaf, (*folder)->unnamed && !has_twin(i)},
                            entry.size);
    }

    // The folder of that path below the destination, made where it is missing.
    Result<Folder*> folder_of(const std::string& key, const Entry& entry) {
        if (const auto found = folders_.find(key); found != folders_.end()) return &found->second;
        Folder* folder = &folders_.at("");
        std::string path;
        for (std::size_t at = 0; at < key.size();) {
            const std::size_t end = std::min(key.find('/', at), key.size());
            const std::string name = key.substr(at, end - at);
            path += (path.empty() ? "" : "/") + name;
            at = end + 1;
            if (const auto found = folders_.find(path); found != folders_.end()) {
                folder = &found->second;
                continue;
            }
            // A file entry of that name before this one is in place first, so that the folder
            // fails, as with one thread, rather than that file.
            if (is_file_entry(path)) {
                if (auto done = batches_.drain(); !done) return fail(done.error());
            }
            auto entered = enter(folder->fd.get(), name, entry, tuning_.files);
            if (!entered) return fail(entered.error());
            folder = &folders_.emplace(path, std::move(*entered)).first->second;
        }
        return folder;
    }

    // Opens (making it when missing) one folder below `at`; a link there is not followed.
    static Result<Folder> enter(int at, const std::string& name, const Entry& entry, const FileCalls& files) {
        Folder folder;
        folder.made = ::mkdirat(at, name.c_str(), 0755) == 0;
        if (!folder.made && errno != EEXIST) return fail(entry_failure(entry.name, os_error_text(errno)));
        folder.fd = UniqueFd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd.valid()) {
            folder.unnamed = makes_unnamed_files(folder.fd.get(), files);
            return folder;
        }
        const int code = errno;
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return fail(illegal(entry.name));
        }
        return fail(entry_failure(entry.name, os_error_text(code)));
    }

    // The workers stop at the first file that cannot be put in place.
    Status put_in_place_or_abandon(const Pending& pending, Written& written) {
        auto placed = put_in_place(pending, written);
        if (!placed) abandon_.request_stop();
        return placed;
    }

    // Gives a written file its entry's name, unless the worker did: a new name at once; one
    // that is taken only when neither a link nor a file this restore wrote holds it. The file
    // replacing another is flushed first, so that a crash cannot leave that name empty.
    Status put_in_place(const Pending& pending, Written& written) {
        const Entry& entry = entries_[pending.entry];
        auto& file = written.file;
        if (!file) return fail(file.error() == kStoppedText ? file.error() : entry_failure(entry.name, file.error()));
        remove_leftovers(pending);
        if (!written.in_place) {
            auto published = file->publish(std::span<const std::string>(&pending.leaf, 1), no_flush);
            if (!published) {
                if (published.error() != os_error_text(EEXIST)) {
                    return fail(entry_failure(entry.name, published.error()));
                }
                if (auto replaced = replace(pending, *file); !replaced) return replaced;
            }
            struct stat st {};
            if (::fstat(file->fd(), &st) == 0) shared_.written.add(st, pending.entry);
        }
        written_paths_.try_emplace(keys().folded_of[pending.entry], pending.entry);
        ++written_;
        return {};
    }

    Status replace(const Pending& pending, StagedFile& file) {
        const Entry& entry = entries_[pending.entry];
        const int folder = pending.folder->fd.get();
        struct stat st {};
        if (::fstatat(folder, pending.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A link in the file's place is neither followed nor replaced.
            if (S_ISLNK(st.st_mode)) return fail(illegal(entry.name));
            if (const auto other = written_as(pending, st)) {
                return fail(entry_failure(entry.name, "目标中的这个文件已由条目 " + entries_[*other].name + " 写入"));
            }
            // A replaced file of ours keeps its permissions, as one overwritten in place would;
            // another user's file lends none, or a file they left open to all would stay open to them.
            if (owner_.owns(st)) {
                if (auto moded = set_mode(file.fd(), st.st_mode & 0777); !moded) {
                    return fail(entry_failure(entry.name, moded.error()));
                }
            }
        }
        if (auto replaced = file.replace(pending.leaf); !replaced) return fail(entry_failure(entry.name, replaced.error()));
        return {};
    }

    // The entry whose file this restore wrote where `st` was found: the same file, or on a file
    // system that ignores case (whose numbers of files need not stay the same, as on FUSE), a
    // name that differs only in case.
    std::optional<std::size_t> written_as(const Pending& pending, const struct stat& st) {
        if (const auto other = shared_.written.find(st); other && *other != pending.entry) return other;
        const std::string& key = *entries_[pending.entry].key;
        const auto found = written_paths_.find(keys().folded_of[pending.entry]);
        if (found == written_paths_.end()) return std::nullopt;
        Folder& folder = *pending.folder;
        if (*entries_[found->second].key != key && !folder.case_blind) {
            folder.case_blind = ignores_case(folder.fd.get(), tuning_.files);
        }
        if (*entries_[found->second].key == key || *folder.case_blind) return found->second;
        return std::nullopt;
    }

    // Removes the staging files that killed restores left for this name, but never a file of an
    // entry of this archive.
    void remove_leftovers(const Pending& pending) {
        Folder& folder = *pending.folder;
        if (!folder.listed) {
            folder.listed = true;
            if (!folder.made) folder.staged = staged_in(folder.fd.get());
        }
        if (folder.staged.empty()) return;
        const auto found = folder.staged.find(staging_stem(pending.leaf));
        if (found == folder.staged.end()) return;
        const std::string& key = *entries_[pending.entry].key;
        // On a drive blind to case, where two spellings of one folder can look like two folders to
        // the system (exFAT through FUSE), the staging file of the other spelling's entry, still
        // being written, would look like a leftover that no lock holds.
        if (has_twin(pending.entry)) return;
        const std::size_t slash = key.rfind('/');
        const std::string folder_path = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
        for (const auto& name : found->second) {
            if (!is_file_entry(folder_path + name)) remove_staging_leftover(folder.fd.get(), name, owner_);
        }
        folder.staged.erase(found);
    }

    // The paths of the archive's file entries, as they are and folded to one case with how many
    // entries fold to each, and each entry's folded path (empty for others).
    struct FileKeys {
        std::unordered_set<std::string> exact;
        std::unordered_map<std::string, unsigned> folded;
        std::vector<std::string> folded_of;
    };

    const FileKeys& keys() {
        if (!file_keys_) {
            file_keys_.emplace();
            file_keys_->folded_of.resize(entries_.size());
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                const Entry& entry = entries_[i];
                if (!entry.key || entry.folder) continue;
                file_keys_->exact.insert(*entry.key);
                file_keys_->folded_of[i] = folded(*entry.key);
                ++file_keys_->folded[file_keys_->folded_of[i]];
            }
        }
        return *file_keys_;
    }

    bool is_file_entry(const std::string& key) { return keys().exact.contains(key); }

    // Whether another file entry differs from this one in case only: on a drive blind to case,
    // the two are put in place in the archive's order, the second failing before it replaces
    // anything.
    bool has_twin(std::size_t entry) { return keys().folded.at(keys().folded_of[entry]) > 1; }

    std::stop_token stop_;
    const RestoreTuning& tuning_;
    FileOwner owner_;
    std::stop_source abandon_;
    std::stop_callback<std::function<void()>> stop_workers_;
    std::vector<Entry> entries_;
    std::optional<FileKeys> file_keys_;
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<std::string, std::size_t> written_paths_;  // folded paths of the files in place
    std::uint64_t written_ = 0;
    WorkerShared shared_;
    // After what its workers use, so that they are stopped before it goes away.
    OrderedBatches<Pending, Job, Written> batches_;
};

}  // namespace

Result<std::uint64_t> extract_backup_zip(int archive_fd, const fs::path& dest, std::stop_token stop,
                                         const RestoreTuning& tuning) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail(os_error_text(ec));
    UniqueFd dest_fd(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.valid()) return fail(os_error_text(errno));
    auto opened = open_zip(archive_fd);
    if (!opened) return fail(opened.error());
    Extraction extraction(archive_fd, std::move(dest_fd), std::move(stop), tuning);
    return extraction.run(std::move(*opened));
}

Result<std::uint64_t> backup_restore(const std::string& file, const std::string& password, const std::string& dest,
                                     ScryptCost cost, std::stop_token stop) {
    // The plaintext archive has no name: nothing of it remains when the process dies.
    auto plain = anonymous_file(temp_folder());
    if (!plain) return fail(plain.error());
    if (auto opened = decrypt_archive(file, plain->get(), password, cost, stop); !opened) {
        return fail(opened.error());
    }
    return extract_backup_zip(plain->get(), dest, std::move(stop));
}

}  // namespace tarvelin
