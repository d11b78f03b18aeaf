#include "backup/run_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <date/tz.h>

#include "backup/file_io.hpp"
#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "backup/source_key.hpp"
#include "backup/staging.hpp"
#include "clock/local_zone.hpp"
#include "clock/zone_info.hpp"
#include "platform/disk_space.hpp"
#include "platform/idle_memory.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

constexpr std::uint64_t kArchiveOverhead = 65536;
// Seconds after the run's own whose names a run may take when that one is taken.
constexpr int kNameSeconds = 60;
constexpr int kClockChangeSeconds = 2 * 3600;
// The outcome of a run stopped before its archive was made; its waiter has given up on it.
constexpr const char* kStoppedOutcome = "备份已停止";
// Why an incremental run was made full: every file it found is then in its own archive.
constexpr const char* kChainIncomplete = "；增量所依赖的备份已不全，本次改为全量";
constexpr const char* kChainRotated = "；轮转将删去增量所依赖的备份，本次改为全量";
constexpr const char* kSealChanged = "；密码或加密方式已变，本次改为全量";

// Local "%Y%m%d-%H%M%S".
std::string stamp(std::chrono::sys_seconds at) {
    const date::local_seconds wall{at.time_since_epoch() + zone_info(local_zone(), at).offset};
    return date::format("%Y%m%d-%H%M%S", wall);
}

// The local time of a stamp "%Y%m%d-%H%M%S" (digits, as a rotation member's name holds).
date::local_seconds stamp_time(std::string_view text) {
    auto number = [text](std::size_t at, std::size_t length) {
        unsigned value = 0;
        std::from_chars(text.data() + at, text.data() + at + length, value);
        return value;
    };
    const date::year_month_day day{date::year{static_cast<int>(number(0, 4))}, date::month{number(4, 2)},
                                   date::day{number(6, 2)}};
    return date::local_days{day} + std::chrono::hours{number(9, 2)} + std::chrono::minutes{number(11, 2)} +
           std::chrono::seconds{number(13, 2)};
}

// The first second whose stamp comes after `latest`; none when there is no such stamp.
std::chrono::sys_seconds second_after(std::string_view latest) {
    if (latest.empty()) return {};
    const auto wall = stamp_time(latest);
    auto at = date::sys_seconds{wall.time_since_epoch() - zone_info(local_zone(), wall).first.offset} +
              std::chrono::seconds{1};
    // Past an hour that a change of the clocks repeats.
    for (int i = 0; i < kClockChangeSeconds && stamp(at) <= latest; ++i) at += std::chrono::seconds{1};
    return at;
}

// The names the run's final file may take, the first preferred: from the run's second on, but
// each after `latest`, the newest stamp among the source's archives, so that the names keep the
// order of the runs even where rotation frees an older stamp within the same second.
std::vector<std::string> final_names(const std::string& key, std::chrono::sys_seconds at, std::string_view latest,
                                     bool encrypted) {
    at = std::max(at, second_after(latest));
    std::vector<std::string> names;
    for (int i = 0; i < kNameSeconds; ++i) {
        std::string name = archive_file_name(key, stamp(at + std::chrono::seconds{i}));
        names.push_back(encrypted ? encrypted_file_name(name) : std::move(name));
    }
    return names;
}

// Where the free space is measured: the drive's root, or the folder itself on this system.
std::optional<std::string> measured_root(std::string_view dest) {
    if (dest.size() > 2 && dest[1] == ':') return std::string(dest.substr(0, 2)) + "\\";
    if (dest.starts_with('/')) return std::string(dest) + "\\";
    return std::nullopt;
}

// The space of the destination's file system as the run begins; none where it is not measured.
std::optional<DiskSpace> destination_space(std::string_view dest, DiskSpaceFn space) {
    const auto root = measured_root(dest);
    return root ? space(*root) : std::nullopt;
}

// The archive written while the walk goes on (which gives the files in the order of their entry
// names), encrypted as it is written when there is a `seal`. Once the files found so far need
// more room than the destination has, it takes no more: the run then ends with the shortage.
class Feed {
public:
    Feed(int archive_fd, ArchiveSeal* seal, int source_fd, std::optional<DiskSpace> space, unsigned workers,
         std::stop_token stop)
        : space_(space), stream_(archive_fd, source_fd, workers, std::move(stop), ::fdatasync, seal) {}

    // `name` stays in the file map until the archive is finished.
    void take(const std::string& name, const FileStat& stat) {
        need_ += stat.size;
        short_ = short_ || (space_ && free_space_shortage(*space_, need_ + kArchiveOverhead));
        // An error stays with the stream: finishing it answers with it.
        if (!short_) (void)stream_.add(name, name, stat.size);
    }

    std::optional<std::string> shortage(std::uint64_t base_need) const {
        return space_ ? free_space_shortage(*space_, base_need) : std::nullopt;
    }

    Result<ZipWritten> finish(Manifest& manifest) { return stream_.finish(manifest); }

private:
    std::optional<DiskSpace> space_;
    std::uint64_t need_ = 0;  // of the files taken so far
    bool short_ = false;
    ZipStream stream_;
};

// What the run found in the source: every file (the next baseline and, in full mode, the
// archive's files) and the changed ones in incremental mode.
struct Found {
    FileMap current;
    FileMap changed;
    std::uint64_t unchanged = 0;
    std::uint64_t passed_over = 0;
};

// Walks the source and hands each file the archive takes to `feed`.
Found collect(const fs::path& source, bool incremental, const FileMap& baseline, Feed& feed,
              const std::stop_token& stop) {
    Found found;
    const std::uint64_t unwalked = walk_source(source, [&](std::string relative, const struct stat& st) {
        const auto stat = file_stat(st);
        if (!stat) {
            warn_passed_over(relative, "修改时间早于 1970 年");
            ++found.passed_over;
            return;
        }
        // The walk gives each file's path as its entry name, in order: each goes at the end of the map.
        if (incremental) {
            const auto base = baseline.find(relative);
            found.current.insert_or_assign(found.current.end(), relative, *stat);
            if (base != baseline.end() && base->second == *stat) {
                ++found.unchanged;
                return;
            }
        }
        auto& files = incremental ? found.changed : found.current;
        const auto entry = files.insert_or_assign(files.end(), std::move(relative), *stat);
        feed.take(entry->first, *stat);
    }, stop);
    found.passed_over += unwalked;
    return found;
}

// Through a staged file, so a failed write leaves the older baseline in place. Only a baseline of
// the run's own is replaced: true, and nothing written, when another user's file or a link holds
// its name (which then stays).
bool write_sidecar(int dir, std::string_view key, std::string_view manifest_json, const FileOwner& owner,
                   const FileCalls& calls) {
    const std::string name = sidecar_file_name(key);
    struct stat st {};
    const bool held = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (held && !owner.owns(st)) return true;
    auto file = StagedFile::create(dir, name, 0600, calls);
    if (file && write_full(file->fd(), manifest_json)) (void)file->replace(name);
    return false;
}

// The archives of the key that are regular files of `owner`: in a folder that others can write,
// another user's files never count, whatever their names.
struct OwnArchive {
    std::string name;
    struct timespec written;
};
struct OwnArchives {
    std::vector<OwnArchive> members;  // in listing order
    bool complete = false;            // as the listing
};

OwnArchives own_archives(const fs::path& dest, int dir, std::string_view key, const FileOwner& owner) {
    auto listing = list_folder(dest);
    OwnArchives own{{}, listing.complete};
    for (auto& name : listing.names) {
        if (!is_rotation_member(name, key)) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && owner.owns(st)) {
            own.members.push_back({std::move(name), st.st_mtim});
        }
    }
    return own;
}

std::string latest_stamp(const OwnArchives& own, std::string_view key) {
    std::string latest;
    for (const auto& member : own.members) latest = std::max(latest, std::string(archive_stamp(member.name, key)));
    return latest;
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The archives that rotation removes so that `keep` remain: the oldest by last-write time, those
// of one time (a file system with coarse times gives runs close together one) by the stamps in
// their names. The `kept` ones stay whatever their age and count among those that remain. None
// when the listing was not complete.
std::vector<std::string> beyond_keep(OwnArchives own, std::size_t keep, std::string_view key,
                                     const std::vector<std::string>& kept) {
    if (!own.complete || own.members.size() <= keep) return {};
    auto& set = own.members;
    std::stable_sort(set.begin(), set.end(), [key](const OwnArchive& a, const OwnArchive& b) {
        return std::tuple(a.written.tv_sec, a.written.tv_nsec, archive_stamp(a.name, key)) <
               std::tuple(b.written.tv_sec, b.written.tv_nsec, archive_stamp(b.name, key));
    });
    const std::size_t excess = set.size() - keep;
    std::vector<std::string> removed;
    for (auto& member : set) {
        if (removed.size() == excess) break;
        if (!holds(kept, member.name)) removed.push_back(std::move(member.name));
    }
    return removed;
}

// Why an incremental run takes every file instead of the changed ones: the archives that hold the
// baseline's files are not all there (or not known), they are sealed otherwise than this run's
// archive (another password, or encryption switched on or off), or rotation would remove one of
// them to make room for this run's archive. None when the run may build on the baseline. The
// password is tried last: it costs a key derivation.
const char* full_run_reason(const Baseline& baseline, const OwnArchives& own, const BackupSpec& spec,
                            std::string_view key, ScryptCost cost) {
    if (baseline.manifest.files.empty()) return nullptr;
    std::set<std::string_view> present;
    for (const auto& member : own.members) present.insert(member.name);
    const auto& chain = baseline.archives;
    if (!chain || chain->empty() ||
        !std::all_of(chain->begin(), chain->end(), [&](const std::string& name) { return present.contains(name); })) {
        return kChainIncomplete;
    }
    const bool encrypted = !spec.password.empty();
    const auto sealed_alike = [encrypted](const std::string& name) { return is_encrypted_archive_name(name) == encrypted; };
    if (!std::all_of(chain->begin(), chain->end(), sealed_alike)) return kSealChanged;
    if (spec.keep > 0) {
        for (const auto& name : beyond_keep(own, spec.keep - 1, key, {})) {
            if (holds(*chain, name)) return kChainRotated;
        }
    }
    if (!encrypted) return nullptr;
    // A baseline of an encrypted chain that holds no check of its password (one of an earlier
    // version): whether this password is the chain's cannot be told.
    if (!baseline.password_check) return kChainIncomplete;
    return password_matches(spec.password, *baseline.password_check, cost) ? nullptr : kSealChanged;
}

struct Produced {
    ZipWritten written;
    std::string name;           // of the final file
    std::uint64_t size = 0;     // of the final file
};

// Publishes the written archive under the first free of `names`; a failure is the outcome's text.
Result<Produced> publish_archive(const std::vector<std::string>& names, StagedFile& archive, ZipWritten written,
                                 bool encrypted, const std::stop_token& stop) {
    const std::string prefix = encrypted ? "备份加密失败：" : "备份打包失败：";
    // A run stopped by now was given up on: its archive would be one nobody waits for.
    if (stop.stop_requested()) return fail(prefix + kStoppedText);
    auto name = archive.publish(names);
    if (!name) return fail(prefix + name.error());
    struct stat st {};
    const std::uint64_t size = ::fstat(archive.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return Produced{std::move(written), std::move(*name), size};
}

std::string passed_over_text(std::uint64_t count) {
    return count == 0 ? "" : "；跳过无法备份的 " + std::to_string(count) + " 项";
}

}  // namespace

std::optional<FileStat> file_stat(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return FileStat{static_cast<std::uint64_t>(st.st_size), ms};
}

std::optional<std::string> free_space_shortage(const DiskSpace& space, std::uint64_t base_need) {
    // A file system that tells no size (fusefat, some WebDAV and cloud mounts) cannot be measured.
    if (space.total_bytes == 0) return std::nullopt;
    const double scaled = static_cast<double>(base_need) * 1.2;
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    const std::uint64_t need =
        scaled >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
    if (space.free_bytes >= need) return std::nullopt;
    return "磁盘空间不足：需要约 " + format_size(need) + "，目标盘仅剩 " + format_size(space.free_bytes);
}

std::optional<std::string> check_free_space(std::string_view dest, std::uint64_t base_need) {
    const auto space = destination_space(dest, disk_space);
    return space ? free_space_shortage(*space, base_need) : std::nullopt;
}

std::uint64_t rotate_backups(const fs::path& dest, std::string_view key, std::uint32_t keep, const FileOwner& owner,
                             const std::vector<std::string>& kept) {
    if (keep == 0) return 0;
    const UniqueFd dir(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return 0;
    std::uint64_t deleted = 0;
    for (const auto& name : beyond_keep(own_archives(dest, dir.get(), key, owner), keep, key, kept)) {
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++deleted;
    }
    return deleted;
}

ActionOutcome run_backup(const BackupSpec& spec, const Clock& clock, const BackupTuning& tuning, std::stop_token stop) {
    const fs::path source(std::string(trim_unicode_ws(spec.src)));
    const std::string dest_text(trim_unicode_ws(spec.dest));
    const fs::path dest(dest_text);
    const bool incremental = spec.mode == BackupMode::Incremental;

    std::error_code ec;
    if (!fs::is_directory(fs::status(source, ec))) return {"备份源目录不存在：" + spec.src, false};
    fs::create_directories(dest, ec);
    if (ec) return {"备份目标目录无法创建：" + spec.dest, false};
    if (!fs::is_directory(fs::status(dest, ec))) return {"备份目标不是目录：" + spec.dest, false};
    const UniqueFd dir(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto shown = dir.valid() ? probe_owner(dir.get(), tuning.files) : std::nullopt;
    if (!shown) return {"备份目标不可写：" + dest_text, false};
    const FileOwner owner(tuning.owner, *shown);

    const auto started = std::chrono::floor<std::chrono::seconds>(clock.now());
    const auto key = claim_backup_key(dir.get(), source, sanitize_name(backup_name(source)), tuning.machine, owner,
                                      tuning.files);
    if (!key) return {"备份打包失败：" + key.error(), false};
    remove_staging_leftovers(dest, dir.get(), *key, owner);

    const UniqueFd source_fd(::open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!source_fd.valid()) return {"备份源目录不存在：" + spec.src, false};
    const auto own = own_archives(dest, dir.get(), *key, owner);
    const auto latest = latest_stamp(own, *key);
    const bool encrypted = !spec.password.empty();
    const auto names = final_names(*key, started, latest, encrypted);
    auto archive = StagedFile::create(dir.get(), names.front(), 0600, tuning.files);
    if (!archive) return {"备份打包失败：" + archive.error(), false};
    // The archive is written while the walk goes on, and encrypted as it is written: nothing of it
    // is ever in the destination in the clear, and it goes to the disk in part before the flush
    // that precedes its name.
    std::optional<ArchiveSeal> seal;
    if (encrypted) seal.emplace(archive->fd(), spec.password, tuning.scrypt);
    Feed feed(archive->fd(), seal ? &*seal : nullptr, source_fd.get(), destination_space(dest_text, tuning.space),
              tuning.workers, stop);
    Baseline baseline = incremental ? read_baseline(dest, *key, owner) : Baseline{};
    const char* made_full = incremental ? full_run_reason(baseline, own, spec, *key, tuning.scrypt) : nullptr;
    if (made_full) baseline = {};
    Found found = collect(source, incremental, baseline.manifest.files, feed, stop);
    if (stop.stop_requested()) return {kStoppedOutcome, false};
    const std::int64_t base_time = unix_now(clock);
    if ((incremental ? found.changed : found.current).empty()) {
        const std::string skipped = passed_over_text(found.passed_over);
        if (incremental) return {"增量备份：无变化文件，未生成备份包（源：" + spec.src + "）" + skipped, true};
        return {"没有可备份的文件（源目录为空）" + skipped, false};
    }
    // In full mode the archive's files are the next baseline: one map serves both.
    Manifest manifest{incremental ? std::move(found.changed) : std::move(found.current), base_time};
    // The run's peak is its one archive, encrypted or not: the encryption needs no room of its own.
    if (auto shortage = feed.shortage(total_size(manifest.files) + kArchiveOverhead)) return {*shortage, false};
    auto written = feed.finish(manifest);
    if (!written) {
        const auto cipher = seal ? seal->cipher_error() : std::nullopt;
        return {cipher ? "备份加密失败：" + *cipher : "备份打包失败：" + written.error(), false};
    }
    if (seal) {
        if (auto sealed = seal->finish(); !sealed) return {"备份加密失败：" + sealed.error(), false};
    }
    auto produced = publish_archive(names, *archive, std::move(*written), encrypted, stop);
    if (!produced) return {produced.error(), false};
    // A file that is no longer a regular one is not in the archive and not in the baseline, so
    // that the next incremental run looks at it again.
    for (const auto& name : produced->written.passed_over) {
        warn_passed_over(name, "读取时已不是普通文件");
        found.current.erase(name);
    }

    // The baseline names the archives that hold its files: this run's, and those its unchanged
    // files are in.
    std::vector<std::string> chain =
        found.unchanged != 0 ? baseline.archives.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    chain.push_back(produced->name);
    const bool baseline_held =
        write_sidecar(dir.get(), *key,
                      baseline_to_json(incremental ? manifest_to_json(Manifest{std::move(found.current), base_time})
                                                   : std::move(produced->written.manifest_json),
                                       chain, seal ? seal->password_check() : std::nullopt),
                      owner, tuning.files);
    const std::uint64_t rotated = rotate_backups(dest, *key, spec.keep, owner, chain);

    std::string detail = std::string(incremental ? "增量" : "全量") + "备份完成：" +
                         std::to_string(produced->written.entries) + " 个文件 → " + produced->name + "（" +
                         format_size(produced->size) + "）";
    if (found.unchanged != 0) detail += "；跳过未变化 " + std::to_string(found.unchanged) + " 个";
    if (made_full) detail += made_full;
    if (encrypted) detail += "；已 AES-256-GCM 加密";
    if (rotated != 0) detail += "；轮转清理 " + std::to_string(rotated) + " 份旧备份";
    if (baseline_held) detail += "；增量基线 " + sidecar_file_name(*key) + " 被他人占用，未使用";
    detail += passed_over_text(found.passed_over + produced->written.passed_over.size());
    return {std::move(detail), true};
}

asio::awaitable<ActionOutcome> action_backup(BlockingPool& blocking, ClockHandle clock, BackupSpec spec) {
    auto job = [clock = std::move(clock), spec = std::move(spec)](std::stop_token stop) {
        const HeavyRun heavy;  // what the run freed goes back to the system once runs are over
        return run_backup(spec, *clock, {}, std::move(stop));
    };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    co_return outcome.value_or(ActionOutcome{kLostJobText, false});
}

}  // namespace tarvelin
