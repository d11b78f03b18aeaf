#include "backup/run_backup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <date/tz.h>

#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "backup/staging.hpp"
#include "backup/zip_write.hpp"
#include "backup_fixture.hpp"
#include "clock/local_zone.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::kFastScrypt;
using testing::listing;
using testing::read_archive;
using testing::read_text;
using testing::write_sparse;
using testing::write_text;

struct BackupRun : ::testing::Test {
    testing::TempDir dir;
    fs::path src = dir / "data";
    fs::path dest = dir / "out";

    ActionOutcome run(BackupMode mode, std::uint32_t keep = 0, std::string password = "") {
        return run_backup(BackupSpec{src.string(), dest.string(), mode, keep, true, std::move(password)},
                          BackupTuning{default_zip_workers(), kFastScrypt});
    }
    // The archives in the destination, by file name.
    std::vector<std::string> archives() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest)) {
            if (is_rotation_member(e.path().filename().string(), "data")) names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Takes the one archive out of the way, so the next run of the same second may write its own.
    std::vector<testing::CentralEntry> take_archive() {
        const auto names = archives();
        EXPECT_EQ(names.size(), 1u);
        const fs::path moved = dir / ("taken-" + std::to_string(taken++) + ".zip");
        fs::rename(dest / names.at(0), moved);
        return read_archive(moved);
    }
    static std::vector<std::string> entry_names(const std::vector<testing::CentralEntry>& entries) {
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        return names;
    }
    int taken = 0;
};

TEST_F(BackupRun, FullArchiveLayoutAndSidecar) {
    write_text(src / "b.txt", "bee");
    write_text(src / "sub" / "a.txt", std::string(5000, 'a'));
    write_text(src / "中文.txt", "zh");
    fs::create_directories(src / "empty");
    fs::last_write_time(src / "b.txt", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}} + std::chrono::milliseconds{1999}));

    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    const auto names = archives();  // the name's pattern is checked by the rotation rule
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(outcome.detail,
              "全量备份完成：3 个文件 → " + names[0] + "（" + std::to_string(fs::file_size(dest / names[0])) + " B）");

    const auto entries = read_archive(dest / names[0]);
    EXPECT_EQ(entry_names(entries),
              (std::vector<std::string>{"b.txt", "sub/a.txt", "中文.txt", "tarvelin-manifest.json"}));
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.dos_date, 0x0021) << e.name;
        EXPECT_EQ(e.dos_time, 0) << e.name;
        EXPECT_EQ(e.made_by >> 8, 3) << e.name;  // Unix
        EXPECT_EQ(e.external, 0100644u << 16) << e.name;
        EXPECT_EQ((e.flags & 0x800) != 0, e.name == "中文.txt") << e.name;
    }
    EXPECT_EQ(entries[0].content, "bee");
    EXPECT_EQ(entries[1].content, std::string(5000, 'a'));

    const auto listing = manifest_from_json(entries[3].content);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->files.at("b.txt"), (FileStat{3, 1700000001999}));
    EXPECT_EQ(listing->files.size(), 3u);
    EXPECT_EQ(read_text(dest / "tarvelin-bak-data.manifest.json"), entries[3].content);
    EXPECT_FALSE(fs::exists(dest / probe_file_name()));
}

TEST_F(BackupRun, IncrementalTakesChangedAddedAndTouchedFiles) {
    const auto t0 = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1600000000}});
    for (const char* name : {"same.txt", "grows.txt", "gone.txt", "touched.txt", "sneaky.txt"}) {
        write_text(src / name, "v1");
        fs::last_write_time(src / name, t0);
    }
    ASSERT_TRUE(run(BackupMode::Incremental).ok);  // no baseline yet: everything
    EXPECT_EQ(take_archive().size(), 6u);

    write_text(src / "grows.txt", "v2 longer");
    fs::remove(src / "gone.txt");
    write_text(src / "new.txt", "new");
    fs::last_write_time(src / "touched.txt", t0 + std::chrono::seconds{5});
    write_text(src / "sneaky.txt", "v2");  // same size, time put back: not seen
    fs::last_write_time(src / "sneaky.txt", t0);

    const auto outcome = run(BackupMode::Incremental);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("增量备份完成：3 个文件 → tarvelin-bak-data-")) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；跳过未变化 2 个")) << outcome.detail;
    const auto entries = take_archive();
    EXPECT_EQ(entry_names(entries),
              (std::vector<std::string>{"grows.txt", "new.txt", "touched.txt", "tarvelin-manifest.json"}));
    EXPECT_EQ(manifest_from_json(entries.back().content)->files.size(), 3u);

    const auto baseline = read_baseline(dest, "data");
    EXPECT_EQ(baseline.files.size(), 5u);
    EXPECT_FALSE(baseline.files.contains("gone.txt"));

    const auto idle = run(BackupMode::Incremental);
    EXPECT_EQ(idle, (ActionOutcome{"增量备份：无变化文件，未生成备份包（源：" + src.string() + "）", true}));
    EXPECT_TRUE(archives().empty());
}

TEST_F(BackupRun, InvalidSidecarMeansEverythingChanged) {
    write_text(src / "a.txt", "a");
    write_text(dest / "tarvelin-bak-data.manifest.json", "{\"files\":{\"a.txt\":[1,0]},\"files\":{}}");
    const auto outcome = run(BackupMode::Incremental);
    EXPECT_TRUE(outcome.detail.starts_with("增量备份完成：1 个文件")) << outcome.detail;
}

TEST_F(BackupRun, EmptySource) {
    fs::create_directories(src / "only" / "folders");
    EXPECT_EQ(run(BackupMode::Full), (ActionOutcome{"没有可备份的文件（源目录为空）", false}));
    EXPECT_EQ(run(BackupMode::Incremental),
              (ActionOutcome{"增量备份：无变化文件，未生成备份包（源：" + src.string() + "）", true}));
    EXPECT_TRUE(archives().empty());
    EXPECT_FALSE(fs::exists(dest / "tarvelin-bak-data.manifest.json"));
}

TEST_F(BackupRun, RotationKeepsNewestOfItsOwnSetOnly) {
    write_text(src / "a.txt", "a");
    const auto old = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1500000000}});
    const char* others[] = {"tarvelin-bak-data-20170101-000000.zip", "tarvelin-bak-data-20170102-000000.zip.qvbak",
                            "tarvelin-bak-data-20170103-000000.zip", "tarvelin-bak-data2-20170101-000000.zip",
                            "tarvelin-bak-data-old-20170101-000000.zip",
                            "tarvelin-bak-data-20170101-000000.zip.bak"};
    int age = 0;
    for (const char* name : others) {
        write_text(dest / name, "old");
        fs::last_write_time(dest / name, old + std::chrono::hours{age++});
    }
    const auto outcome = run(BackupMode::Full, 2);
    ASSERT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.detail.ends_with("；轮转清理 2 份旧备份")) << outcome.detail;
    EXPECT_FALSE(fs::exists(dest / others[0]));
    EXPECT_FALSE(fs::exists(dest / others[1]));
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(fs::exists(dest / others[i])) << others[i];

    EXPECT_EQ(rotate_backups(dest, "data", 0), 0u);
    EXPECT_EQ(rotate_backups(dest, "data", 1), 1u);
    EXPECT_EQ(archives().size(), 1u);
    EXPECT_FALSE(fs::exists(dest / others[2]));  // the older of the two goes
}

TEST_F(BackupRun, FailuresBeforeAnyArchive) {
    write_text(dir / "plain-file", "x");
    write_text(src / "a.txt", "a");
    fs::create_directories(dir / "probe-blocked" / probe_file_name());  // a folder where the probe goes
    struct Case {
        std::string src, dest, detail;
    };
    const std::string s = src.string();
    const Case cases[] = {
        {(dir / "missing").string(), dest.string(), "备份源目录不存在：" + (dir / "missing").string()},
        {(dir / "plain-file").string(), dest.string(), "备份源目录不存在：" + (dir / "plain-file").string()},
        {s, (dir / "plain-file" / "sub").string(), "备份目标目录无法创建：" + (dir / "plain-file" / "sub").string()},
        {s, (dir / "plain-file").string(), "备份目标目录无法创建：" + (dir / "plain-file").string()},
        {s, " " + (dir / "probe-blocked").string() + "\t", "备份目标不可写：" + (dir / "probe-blocked").string()},
        {"\u3000" + (dir / "missing").string(), dest.string(), "备份源目录不存在：\u3000" + (dir / "missing").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_backup(BackupSpec{c.src, c.dest, BackupMode::Full, 0, true, ""}), (ActionOutcome{c.detail, false}));
    }
}

TEST_F(BackupRun, SourceWithBlanksAroundWorks) {
    write_text(src / "a.txt", "a");
    const auto outcome = run_backup(BackupSpec{"  " + src.string() + " \n", " " + dest.string(), BackupMode::Full, 0, true, ""});
    EXPECT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_EQ(archives().size(), 1u);
}

TEST_F(BackupRun, OversizedFileFailsAndLeavesNoArchive) {
    write_text(src / "a.txt", "a");
    fs::resize_file((write_text(src / "huge.bin", ""), src / "huge.bin"), 1ULL << 32);  // sparse
    EXPECT_EQ(run(BackupMode::Full), (ActionOutcome{"备份打包失败：zip 写入数据失败", false}));
    EXPECT_TRUE(archives().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 0);
}

TEST_F(BackupRun, UnreadableSourceFileFailsTheArchive) {
    Manifest manifest;
    manifest.files["a.txt"] = {1, 0};
    manifest.files["lost.txt"] = {1, 0};
    write_text(src / "a.txt", "a");
    const UniqueFd out(::open((dir / "x.zip").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    const auto written = write_zip(out.get(), manifest, {{"a.txt", src / "a.txt"}, {"lost.txt", src / "lost.txt"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "读取 lost.txt 失败：No such file or directory (os error 2)");
}

TEST_F(BackupRun, ATakenNameFailsTheRunAndKeepsTheFile) {
    write_text(src / "a.txt", "a");
    // Every name that a run can pick within the next two minutes is taken already.
    const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (int i = -2; i < 120; ++i) {
        const auto at = date::zoned_seconds(&local_zone(), start + std::chrono::seconds{i});
        const auto name = archive_file_name("data", date::format("%Y%m%d-%H%M%S", at));
        write_text(dest / name, "keep me");
        write_text(dest / encrypted_file_name(name), "keep me");
    }
    const auto before = listing(dest);
    EXPECT_EQ(run(BackupMode::Full), (ActionOutcome{"备份打包失败：File exists (os error 17)", false}));
    EXPECT_EQ(run(BackupMode::Full, 0, "pw"), (ActionOutcome{"备份加密失败：File exists (os error 17)", false}));
    EXPECT_EQ(listing(dest), before);  // no plain archive, no staging file, nothing replaced
    for (const auto& name : before) EXPECT_EQ(read_text(dest / name), "keep me") << name;
}

TEST(Staging, PublishingNeverReplacesAndUnpublishedFilesVanish) {
    testing::TempDir dir;
    write_text(dir / "taken", "old");
    const UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    for (const bool named : {false, true}) {
        auto stage = [&](const std::string& name) {
            auto file = named ? StagedFile::create_named(folder.get(), name, 0644)
                              : StagedFile::create(folder.get(), name, 0644);
            EXPECT_TRUE(file) << file.error();
            EXPECT_TRUE(write_full(file->fd(), "new"));
            EXPECT_EQ(file->staging_name().empty(), !named);
            EXPECT_EQ(listing(dir.path()).size(), named ? 2u : 1u);  // "taken" and the staging name
            return std::move(*file);
        };
        {
            auto file = stage("taken");
            const auto published = file.publish();
            ASSERT_FALSE(published);
            EXPECT_EQ(published.error(), "File exists (os error 17)");
        }
        { auto dropped = stage("dropped"); }
        {
            auto file = stage("fresh");
            EXPECT_TRUE(file.publish());
        }
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"fresh", "taken"})) << named;
        EXPECT_EQ(read_text(dir / "taken"), "old");
        EXPECT_EQ(read_text(dir / "fresh"), "new");
        fs::remove(dir / "fresh");
    }
}

TEST_F(BackupRun, CrashLeftoversGoWithTheNextRunOfTheSameBackup) {
    write_text(src / "a.txt", "a");
    fs::create_directories(dest);
    const UniqueFd folder(::open(dest.c_str(), O_PATH | O_DIRECTORY));
    const auto old_name = archive_file_name("data", "20240101-000000");
    // A run killed while it wrote under a staging name leaves the file behind, its lock gone.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto file = StagedFile::create_named(folder.get(), encrypted_file_name(old_name), 0644);
        (void)!::write(ready[1], file ? "1" : "0", 1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, '1');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    write_text(dest / (old_name + ".Qw12Er"), "left by the earlier ZIP library");
    write_text(dest / ("." + archive_file_name("other", "20240101-000000") + ".Ab3dE9"), "another backup's");
    auto live = StagedFile::create_named(folder.get(), old_name, 0600);  // a run still writing
    ASSERT_TRUE(live);
    ASSERT_EQ(listing(dest).size(), 4u);

    const auto outcome = run(BackupMode::Full, 1);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    auto left = listing(dest);
    std::erase_if(left, [](const std::string& name) { return is_rotation_member(name, "data"); });
    std::vector<std::string> kept{"." + archive_file_name("other", "20240101-000000") + ".Ab3dE9",
                                  live->staging_name(), "tarvelin-bak-data.manifest.json"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(archives().size(), 1u);
}

TEST_F(BackupRun, FreeSpaceIsMeasuredWhereTheDestinationLies) {
    write_text(src / "a.txt", "a");
    write_sparse(src / "huge.bin", 15ULL << 40);
    const auto outcome = run(BackupMode::Full);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.starts_with("磁盘空间不足：需要约 18432.0 GB，目标盘仅剩 ")) << outcome.detail;
    EXPECT_TRUE(listing(dest).empty());
}

TEST_F(BackupRun, LinkCyclesEndTheWalk) {
    write_text(src / "a.txt", "a");
    write_text(src / "sub" / "b.txt", "b");
    fs::create_directory_symlink(src, src / "sub" / "loop");
    fs::create_directory_symlink(src / "sub", src / "alias");
    std::vector<fs::path> files;
    walk_source(src, files);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(zip_entry_name(f, src));
    std::sort(names.begin(), names.end());
    // A link back to a folder on the way down is not entered; a second way into a folder is.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "alias/b.txt", "sub/b.txt"}));
}

}  // namespace
}  // namespace tarvelin
