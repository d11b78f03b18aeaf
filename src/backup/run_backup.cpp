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

#include "backup/backup_crypto.hpp"
#include "backup/names.hpp"
#include "backup/zip_write.hpp"
#include "clock/local_zone.hpp"
#include "platform/disk_space.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

constexpr std::uint64_t kArchiveOverhead = 65536;

struct Now {
    std::string stamp;       // local "%Y%m%d-%H%M%S"
    std::int64_t seconds;    // Unix
};

Now now() {
    const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return {date::format("%Y%m%d-%H%M%S", date::zoned_seconds(&local_zone(), t)), t.time_since_epoch().count()};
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

bool probe_writable(const fs::path& dest) {
    const auto probe = dest / probe_file_name();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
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

}  // namespace

void walk_source(const fs::path& folder, std::vector<fs::path>& files) {
    struct Level {
        fs::directory_iterator it;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Level> stack;
    auto enter = [&stack](const fs::path& dir, const struct stat& st) {
        for (const auto& level : stack) {
            if (level.dev == st.st_dev && level.ino == st.st_ino) return;
        }
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (!ec) stack.push_back({std::move(it), st.st_dev, st.st_ino});
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) enter(folder, st);
    while (!stack.empty()) {
        auto& it = stack.back().it;
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::path path = it->path();
        std::error_code ec;
        it.increment(ec);
        if (ec) it = fs::directory_iterator();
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
    if (dest.size() <= 2 || dest[1] != ':') return std::nullopt;
    const auto space = disk_space(std::string(dest.substr(0, 2)) + "\\");
    if (!space || space->free_bytes >= need) return std::nullopt;
    return "磁盘空间不足：需要约 " + format_size(need) + "，目标盘仅剩 " + format_size(space->free_bytes);
}

std::uint64_t rotate_backups(const fs::path& dest, std::string_view sanitized, std::uint32_t keep) {
    if (keep == 0) return 0;
    struct Member {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Member> set;
    std::error_code ec;
    for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_rotation_member(it->path().filename().native(), sanitized)) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        if (!time_ec) set.push_back({it->path(), written});
    }
    if (set.size() <= keep) return 0;
    std::stable_sort(set.begin(), set.end(), [](const Member& a, const Member& b) { return a.written < b.written; });
    std::uint64_t deleted = 0;
    for (std::size_t i = 0; i < set.size() - keep; ++i) {
        if (fs::remove(set[i].path, ec)) ++deleted;
    }
    return deleted;
}

ActionOutcome run_backup(const BackupSpec& spec) {
    const fs::path source(std::string(trim_unicode_ws(spec.src)));
    const std::string dest_text(trim_unicode_ws(spec.dest));
    const fs::path dest(dest_text);
    const bool incremental = spec.mode == BackupMode::Incremental;

    std::error_code ec;
    if (!fs::is_directory(fs::status(source, ec))) return {"备份源目录不存在：" + spec.src, false};
    fs::create_directories(dest, ec);
    if (ec) return {"备份目标目录无法创建：" + spec.dest, false};
    if (!fs::is_directory(fs::status(dest, ec))) return {"备份目标不是目录：" + spec.dest, false};
    if (!probe_writable(dest)) return {"备份目标不可写：" + dest_text, false};

    const Now at = now();
    const std::string sanitized = sanitize_name(backup_name(source));
    const std::string archive_name = archive_file_name(sanitized, at.stamp);
    const fs::path archive = dest / archive_name;

    const Found found = collect(source, incremental, incremental ? read_baseline(dest, sanitized).files : FileMap{});
    if (found.archive.empty()) {
        if (incremental) return {"增量备份：无变化文件，未生成备份包（源：" + spec.src + "）", true};
        return {"没有可备份的文件（源目录为空）", false};
    }
    const Manifest manifest{found.archive, at.seconds};
    if (auto shortage = check_free_space(dest_text, total_size(manifest.files) + kArchiveOverhead)) {
        return {*shortage, false};
    }

    const auto written = write_zip(archive, manifest, found.paths);
    if (!written) return {"备份打包失败：" + written.error(), false};

    fs::path final_file = archive;
    if (!spec.password.empty()) {
        final_file = dest / encrypted_file_name(archive_name);
        const auto sealed = encrypt_archive(archive, final_file, spec.password);
        fs::remove(archive, ec);
        if (!sealed) return {"备份加密失败：" + sealed.error(), false};
    }
    write_sidecar(dest, sanitized, Manifest{found.current, at.seconds});
    const std::uint64_t rotated = rotate_backups(dest, sanitized, spec.keep);

    const auto final_size = fs::file_size(final_file, ec);
    std::string detail = std::string(incremental ? "增量" : "全量") + "备份完成：" + std::to_string(*written) +
                         " 个文件 → " + final_file.filename().string() + "（" + format_size(ec ? 0 : final_size) + "）";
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
