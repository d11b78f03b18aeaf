#include "backup/run_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>

#include <date/tz.h>

#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "backup/staging.hpp"
#include "clock/local_zone.hpp"
#include "clock/zone_info.hpp"
#include "platform/disk_space.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

constexpr std::uint64_t kArchiveOverhead = 65536;

std::chrono::sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Local "%Y%m%d-%H%M%S".
std::string stamp(std::chrono::sys_seconds at) {
    const date::local_seconds wall{at.time_since_epoch() + zone_info(local_zone(), at).offset};
    return date::format("%Y%m%d-%H%M%S", wall);
}

// What the run found in the source: the archive's files, every file (the next baseline), and
// where each entry is read from.
struct Found {
    FileMap archive;
    FileMap current;
    SourcePaths paths;
    std::uint64_t unchanged = 0;
};

Found collect(const fs::path& source, bool incremental, const FileMap& baseline) {
    std::vector<fs::path> listed;
    walk_source(source, listed);
    Found found;
    for (const auto& path : listed) {
        auto entry = collect_metadata(path, source);
        if (!entry) continue;
        auto& [name, stat] = *entry;
        found.paths.insert_or_assign(name, path);
        found.current.insert_or_assign(name, stat);
        const auto base = baseline.find(name);
        if (incremental && base != baseline.end() && base->second == stat) {
            ++found.unchanged;
        } else {
            found.archive.insert_or_assign(name, stat);
        }
    }
    return found;
}

bool probe_writable(int dir) {
    const auto probe = probe_file_name();
    const UniqueFd fd(::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    ::unlinkat(dir, probe.c_str(), 0);
    return true;
}

// Through a temporary file, so a failed write leaves the older baseline in place.
void write_sidecar(const fs::path& dest, std::string_view sanitized, const Manifest& manifest) {
    const auto path = dest / sidecar_file_name(sanitized);
    auto staging = path;
    staging += ".tmp";
    const std::string text = manifest_to_json(manifest);
    std::error_code ec;
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (out) fs::rename(staging, path, ec);
    }
    fs::remove(staging, ec);
}

// Where the free space is measured: the drive's root, or the folder itself on this system.
std::optional<std::string> measured_root(std::string_view dest) {
    if (dest.size() > 2 && dest[1] == ':') return std::string(dest.substr(0, 2)) + "\\";
    if (dest.starts_with('/')) return std::string(dest) + "\\";
    return std::nullopt;
}

// The encrypted form of the staged plain archive, itself staged under the encrypted name.
Result<StagedFile> seal(int dir, const StagedFile& plain, const std::string& name, const std::string& password,
                        ScryptCost cost) {
    struct stat st {};
    if (::fstat(plain.fd(), &st) != 0) return fail(os_error_text(errno));
    auto sealed = StagedFile::create(dir, name, 0644);
    if (!sealed) return sealed;
    if (auto done = encrypt_archive(plain.fd(), static_cast<std::uint64_t>(st.st_size), sealed->fd(), password, cost);
        !done) {
        return fail(done.error());
    }
    return sealed;
}

struct Produced {
    std::uint64_t entries = 0;  // data entries written
    std::string name;           // of the final file
    std::uint64_t size = 0;     // of the final file
};

// Writes the archive and publishes it, encrypted when there is a password; a failure is the
// outcome's text. The plain archive never has a name of its own when it is encrypted
// afterwards, and is gone on every path.
Result<Produced> produce_archive(int dir, const std::string& archive_name, const Manifest& manifest,
                                 const SourcePaths& paths, const std::string& password, const BackupTuning& tuning) {
    auto plain = StagedFile::create(dir, archive_name, password.empty() ? 0644 : 0600);
    if (!plain) return fail("备份打包失败：" + plain.error());
    const auto entries = write_zip(plain->fd(), manifest, paths, tuning.workers);
    if (!entries) return fail("备份打包失败：" + entries.error());
    auto publish = [&](StagedFile& file, std::string name, const char* prefix) -> Result<Produced> {
        if (auto published = file.publish(); !published) return fail(prefix + published.error());
        struct stat st {};
        const std::uint64_t size = ::fstat(file.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return Produced{*entries, std::move(name), size};
    };
    if (password.empty()) return publish(*plain, archive_name, "备份打包失败：");
    const std::string sealed_name = encrypted_file_name(archive_name);
    auto sealed = seal(dir, *plain, sealed_name, password, tuning.scrypt);
    plain->discard();
    if (!sealed) return fail("备份加密失败：" + sealed.error());
    return publish(*sealed, sealed_name, "备份加密失败：");
}

}  // namespace

void walk_source(const fs::path& folder, std::vector<fs::path>& files) {
    struct Level {
        fs::path path;
        std::vector<std::string> names;
        std::size_t next = 0;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Level> stack;
    auto enter = [&stack](const fs::path& dir, const struct stat& st) {
        for (const auto& level : stack) {
            if (level.dev == st.st_dev && level.ino == st.st_ino) return;
        }
        stack.push_back({dir, list_folder(dir).names, 0, st.st_dev, st.st_ino});
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) enter(folder, st);
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.next == level.names.size()) {
            stack.pop_back();
            continue;
        }
        const fs::path path = level.path / level.names[level.next++];
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            enter(path, st);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
}

std::optional<std::pair<std::string, FileStat>> collect_metadata(const fs::path& path, const fs::path& source) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return std::pair{zip_entry_name(path, source), FileStat{static_cast<std::uint64_t>(st.st_size), ms}};
}

std::optional<std::string> check_free_space(std::string_view dest, std::uint64_t base_need) {
    const double scaled = static_cast<double>(base_need) * 1.2;
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    const std::uint64_t need =
        scaled >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
    const auto root = measured_root(dest);
    if (!root) return std::nullopt;
    const auto space = disk_space(*root);
    if (!space || space->free_bytes >= need) return std::nullopt;
    return "磁盘空间不足：需要约 " + format_size(need) + "，目标盘仅剩 " + format_size(space->free_bytes);
}

std::uint64_t rotate_backups(const fs::path& dest, std::string_view sanitized, std::uint32_t keep) {
    if (keep == 0) return 0;
    const auto listing = list_folder(dest);
    if (!listing.complete) return 0;
    struct Member {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Member> set;
    for (const auto& name : listing.names) {
        if (!is_rotation_member(name, sanitized)) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(dest / name, time_ec);
        if (!time_ec) set.push_back({dest / name, written});
    }
    if (set.size() <= keep) return 0;
    std::stable_sort(set.begin(), set.end(), [](const Member& a, const Member& b) { return a.written < b.written; });
    std::uint64_t deleted = 0;
    std::error_code ec;
    for (std::size_t i = 0; i < set.size() - keep; ++i) {
        if (fs::remove(set[i].path, ec)) ++deleted;
    }
    return deleted;
}

ActionOutcome run_backup(const BackupSpec& spec, const BackupTuning& tuning) {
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
    if (!dir.valid() || !probe_writable(dir.get())) return {"备份目标不可写：" + dest_text, false};

    const std::string sanitized = sanitize_name(backup_name(source));
    const std::string archive_name = archive_file_name(sanitized, stamp(now_seconds()));
    remove_staging_leftovers(dest, dir.get(), sanitized);

    const Found found = collect(source, incremental, incremental ? read_baseline(dest, sanitized).files : FileMap{});
    const std::int64_t base_time = now_seconds().time_since_epoch().count();
    if (found.archive.empty()) {
        if (incremental) return {"增量备份：无变化文件，未生成备份包（源：" + spec.src + "）", true};
        return {"没有可备份的文件（源目录为空）", false};
    }
    const Manifest manifest{found.archive, base_time};
    if (auto shortage = check_free_space(dest_text, total_size(manifest.files) + kArchiveOverhead)) {
        return {*shortage, false};
    }

    const auto produced = produce_archive(dir.get(), archive_name, manifest, found.paths, spec.password, tuning);
    if (!produced) return {produced.error(), false};

    write_sidecar(dest, sanitized, Manifest{found.current, base_time});
    const std::uint64_t rotated = rotate_backups(dest, sanitized, spec.keep);

    std::string detail = std::string(incremental ? "增量" : "全量") + "备份完成：" +
                         std::to_string(produced->entries) + " 个文件 → " + produced->name + "（" +
                         format_size(produced->size) + "）";
    if (found.unchanged != 0) detail += "；跳过未变化 " + std::to_string(found.unchanged) + " 个";
    if (!spec.password.empty()) detail += "；已 AES-256-GCM 加密";
    if (rotated != 0) detail += "；轮转清理 " + std::to_string(rotated) + " 份旧备份";
    return {std::move(detail), true};
}

asio::awaitable<ActionOutcome> action_backup(BlockingPool& blocking, BackupSpec spec) {
    auto job = [spec = std::move(spec)] { return run_backup(spec); };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    co_return outcome.value_or(ActionOutcome{kLostJobText, false});
}

}  // namespace tarvelin
