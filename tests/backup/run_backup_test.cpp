#include "backup/run_backup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include <date/tz.h>

#include <map>

#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "backup/restore.hpp"
#include "backup/staging.hpp"
#include "backup/zip_write.hpp"
#include "backup_fixture.hpp"
#include "clock/local_zone.hpp"
#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"
#include "support/open_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_log.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::kFastScrypt;
using testing::listing;
using testing::read_archive;
using testing::read_text;
using testing::stamp_after;
using testing::write_sparse;
using testing::write_text;

struct BackupRun : ::testing::Test {
    testing::TempDir dir;
    fs::path src = dir / "data";
    fs::path dest = dir / "out";
    // Every run of a test happens in the same second.
    testing::ManualClock clock;

    BackupTuning tuning{default_zip_workers(), kFastScrypt};
    std::size_t changes = 0;

    // Gives `file` a content of a size it has not had before in the test, so that the next
    // incremental run takes it however soon it follows: runs compare sizes and times in whole
    // milliseconds, and two writes may fall in one.
    void change(const fs::path& file) { write_text(file, std::string(100 + ++changes, '~')); }

    ActionOutcome run(BackupMode mode, std::uint32_t keep = 0, std::string password = "", const fs::path& from = {}) {
        return run_backup(
            BackupSpec{(from.empty() ? src : from).string(), dest.string(), mode, keep, true, std::move(password)},
            clock, tuning);
    }
    // The archives of a backup key in the destination, by file name.
    std::vector<std::string> archives(std::string_view key = "data") const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest)) {
            if (is_rotation_member(e.path().filename().string(), key)) names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the newest archive where it lies (the next incremental run builds on it).
    std::vector<testing::CentralEntry> newest_archive() {
        const auto names = archives();
        EXPECT_FALSE(names.empty());
        return names.empty() ? std::vector<testing::CentralEntry>{} : read_archive(dest / names.back());
    }
    // The archives restored into a fresh folder, oldest first (as their names sort), encrypted ones
    // with `password`: what they give back.
    std::vector<std::pair<std::string, std::string>> restored(const std::vector<std::string>& names,
                                                              const std::string& password = "") {
        const fs::path into = dir / ("restored-" + std::to_string(restores++));
        fs::create_directories(into);
        for (const auto& name : names) {
            const fs::path archive = dest / name;
            const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            const auto done = name.ends_with(".qvbak")
                                  ? backup_restore(archive.string(), password, into.string(), kFastScrypt)
                                  : extract_backup_zip(fd.get(), into);
            EXPECT_TRUE(done) << name << ": " << done.error();
        }
        return testing::tree(into);
    }
    // The archives of a backup key restored oldest first: what they give back.
    std::vector<std::pair<std::string, std::string>> kept_content(std::string_view key = "data") {
        return restored(archives(key));
    }
    static std::vector<std::string> entry_names(const std::vector<testing::CentralEntry>& entries) {
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        return names;
    }
    int restores = 0;
};

TEST_F(BackupRun, FullArchiveLayoutAndSidecar) {
    write_text(src / "b.txt", "bee");
    write_text(src / "sub" / "a.txt", std::string(5000, 'a'));
    write_text(src / "中文.txt", "zh");
    fs::create_directories(src / "empty");
    fs::last_write_time(src / "b.txt", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}} + std::chrono::milliseconds{1999}));

    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    const auto names = archives();
    ASSERT_EQ(names, std::vector<std::string>{"tarvelin-bak-data-" + stamp_after(0) + ".zip"});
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
    EXPECT_EQ(listing->base_time, testing::ManualClock::kStart);
    const auto baseline = baseline_from_json(read_text(dest / "tarvelin-bak-data.manifest.json"));
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->manifest, *listing);
    EXPECT_EQ(baseline->archives, names);
    EXPECT_FALSE(baseline->password_check);
    for (const auto& name : testing::listing(dest)) EXPECT_FALSE(name.starts_with(".tarvelin-probe-")) << name;
}

TEST_F(BackupRun, IncrementalTakesChangedAddedAndTouchedFiles) {
    const auto t0 = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1600000000}});
    for (const char* name : {"same.txt", "grows.txt", "gone.txt", "touched.txt", "sneaky.txt"}) {
        write_text(src / name, "v1");
        fs::last_write_time(src / name, t0);
    }
    ASSERT_TRUE(run(BackupMode::Incremental).ok);  // no baseline yet: everything
    EXPECT_EQ(newest_archive().size(), 6u);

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
    const auto entries = newest_archive();
    EXPECT_EQ(entry_names(entries),
              (std::vector<std::string>{"grows.txt", "new.txt", "touched.txt", "tarvelin-manifest.json"}));
    EXPECT_EQ(manifest_from_json(entries.back().content)->files.size(), 3u);

    const auto baseline = read_baseline(dest, "data", ::geteuid()).manifest;
    EXPECT_EQ(baseline.files.size(), 5u);
    EXPECT_FALSE(baseline.files.contains("gone.txt"));

    const auto idle = run(BackupMode::Incremental);
    EXPECT_EQ(idle, (ActionOutcome{"增量备份：无变化文件，未生成备份包（源：" + src.string() + "）", true}));
    EXPECT_EQ(archives().size(), 2u);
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

    EXPECT_EQ(rotate_backups(dest, "data", 0, ::geteuid()), 0u);
    EXPECT_EQ(rotate_backups(dest, "data", 1, ::geteuid()), 1u);
    EXPECT_EQ(archives().size(), 1u);
    EXPECT_FALSE(fs::exists(dest / others[2]));  // the older of the two goes
}

// The page's defaults (incremental, keep 5) with one file changed before each run: after every
// run the kept archives, restored oldest first, give the source back. A run whose rotation would
// remove the full archive the others build on takes every file instead, and says so. The third
// run finds the name it would take first held by a folder: the baseline names the archive it took
// instead, so the runs after it build on it.
TEST_F(BackupRun, KeptIncrementalArchivesAlwaysGiveTheSourceBack) {
    constexpr const char* kMadeFull = "；轮转将删去增量所依赖的备份，本次改为全量";
    for (int i = 1; i <= 8; ++i) write_text(src / ("f" + std::to_string(i)), "first of " + std::to_string(i));
    const fs::path planted = dest / archive_file_name("data", stamp_after(2));
    for (int round = 1; round <= 12; ++round) {
        if (round > 1) write_text(src / ("f" + std::to_string((round - 2) % 8 + 1)), "round " + std::to_string(round));
        if (round == 3) fs::create_directories(planted);
        const auto outcome = run(BackupMode::Incremental, 5);
        fs::remove(planted);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        const bool whole = round == 1 || round == 6 || round == 11;
        EXPECT_TRUE(outcome.detail.starts_with(whole ? "增量备份完成：8 个文件" : "增量备份完成：1 个文件"))
            << round << ": " << outcome.detail;
        EXPECT_EQ(outcome.detail.find(kMadeFull) != std::string::npos, whole && round > 1) << outcome.detail;
        EXPECT_EQ(archives().size(), static_cast<std::size_t>(std::min(round, 5))) << round;
        EXPECT_EQ(kept_content(), testing::tree(src)) << "after round " << round;
    }
}

// An incremental run whose baseline's archives are not all there (one of a chain of two removed by
// hand), or a baseline that does not name them, takes every file and says so, with rotation or
// without.
TEST_F(BackupRun, AnIncrementalRunWithoutTheArchivesItBuildsOnIsMadeFull) {
    constexpr const char* kMadeFull = "；增量所依赖的备份已不全，本次改为全量";
    const auto removed = [&](std::size_t at) { return [&, at] { fs::remove(dest / archives().at(at)); }; };
    const auto unnamed_archives = [&] {
        const auto baseline = read_baseline(dest, "data", ::geteuid());
        EXPECT_TRUE(baseline.archives);
        write_text(dest / sidecar_file_name("data"), manifest_to_json(baseline.manifest));
    };
    const struct {
        const char* what;
        std::function<void()> before;
        std::uint32_t keep;
    } cases[] = {
        {"the full archive removed", removed(0), 3},
        {"the full archive removed, no rotation", removed(0), 0},
        {"the newer archive removed", removed(1), 3},
        {"archives not named", unnamed_archives, 3},
        {"archives not named, no rotation", unnamed_archives, 0},
    };
    write_text(src / "b.txt", "b");
    const auto next_run = [&](std::uint32_t keep) {
        change(src / "a.txt");
        return run(BackupMode::Incremental, keep);
    };
    for (const auto& c : cases) {
        fs::remove_all(dest);
        ASSERT_TRUE(next_run(c.keep).ok);
        const auto second = next_run(c.keep);
        ASSERT_TRUE(second.detail.starts_with("增量备份完成：1 个文件")) << c.what << ": " << second.detail;
        c.before();
        const auto outcome = next_run(c.keep);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_TRUE(outcome.detail.starts_with("增量备份完成：2 个文件")) << c.what << ": " << outcome.detail;
        EXPECT_TRUE(outcome.detail.ends_with(kMadeFull)) << c.what << ": " << outcome.detail;
        EXPECT_EQ(kept_content(), testing::tree(src)) << c.what;
    }
}

// A run whose password is not the chain's, or that switches encryption on or off, takes every
// file and says so: the archives made from then on give the whole source back with the new
// password. The same password goes on with the chain.
TEST_F(BackupRun, AnotherPasswordOrEncryptionIsMadeFull) {
    constexpr const char* kMadeFull = "；密码或加密方式已变，本次改为全量";
    const struct {
        const char* before;
        const char* after;
        bool made_full;
    } cases[] = {{"old", "new", true}, {"", "pw", true}, {"pw", "", true}, {"pw", "pw", false}};
    write_text(src / "b.txt", "b");
    for (const auto& c : cases) {
        const std::string what = std::string("\"") + c.before + "\" → \"" + c.after + "\"";
        fs::remove_all(dest);
        change(src / "a.txt");
        ASSERT_TRUE(run(BackupMode::Incremental, 3, c.before).ok) << what;
        const auto before = archives();
        change(src / "a.txt");
        const auto outcome = run(BackupMode::Incremental, 3, c.after);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_TRUE(outcome.detail.starts_with(c.made_full ? "增量备份完成：2 个文件" : "增量备份完成：1 个文件"))
            << what << ": " << outcome.detail;
        EXPECT_EQ(outcome.detail.find(kMadeFull) != std::string::npos, c.made_full) << what << ": " << outcome.detail;
        std::vector<std::string> made;
        for (const auto& name : archives()) {
            if (!c.made_full || std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
        }
        EXPECT_EQ(restored(made, c.after), testing::tree(src)) << what;
    }
}

// The archive just made stays whatever time the file system gives it; archives of one time (FAT,
// exFAT and sshfs keep coarse times) go in the order of the stamps in their names.
TEST_F(BackupRun, RotationKeepsTheNewestArchive) {
    write_text(src / "a.txt", "a");
    ASSERT_TRUE(run(BackupMode::Full, 1).ok);
    // A destination whose clock runs ahead dated the first archive after the second.
    fs::last_write_time(dest / archives().at(0), fs::file_time_type::clock::now() + std::chrono::hours{1});
    const auto outcome = run(BackupMode::Full, 1);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；轮转清理 1 份旧备份")) << outcome.detail;
    EXPECT_EQ(archives(), std::vector<std::string>{archive_file_name("data", stamp_after(1))});

    fs::remove(dest / archives().at(0));
    const auto one_time = fs::file_time_type::clock::now() - std::chrono::hours{1};
    for (int second : {3, 7, 0, 5, 1, 6, 2, 4}) {
        const fs::path archive = dest / archive_file_name("data", stamp_after(10 + second));
        write_text(archive, "a");
        fs::last_write_time(archive, one_time);
    }
    EXPECT_EQ(rotate_backups(dest, "data", 2, ::geteuid()), 6u);
    EXPECT_EQ(archives(), (std::vector<std::string>{archive_file_name("data", stamp_after(16)),
                                                    archive_file_name("data", stamp_after(17))}));
}

TEST_F(BackupRun, FailuresBeforeAnyArchive) {
    write_text(dir / "plain-file", "x");
    write_text(src / "a.txt", "a");
    struct Case {
        std::string src, dest, detail;
    };
    const std::string s = src.string();
    const Case cases[] = {
        {(dir / "missing").string(), dest.string(), "备份源目录不存在：" + (dir / "missing").string()},
        {(dir / "plain-file").string(), dest.string(), "备份源目录不存在：" + (dir / "plain-file").string()},
        {s, (dir / "plain-file" / "sub").string(), "备份目标目录无法创建：" + (dir / "plain-file" / "sub").string()},
        {s, (dir / "plain-file").string(), "备份目标目录无法创建：" + (dir / "plain-file").string()},
        {"\u3000" + (dir / "missing").string(), dest.string(), "备份源目录不存在：\u3000" + (dir / "missing").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_backup(BackupSpec{c.src, c.dest, BackupMode::Full, 0, true, ""}, clock),
                  (ActionOutcome{c.detail, false}));
    }
    // A destination that takes no new file.
    tuning.files.open = [](int, const char*, int, mode_t) {
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(run_backup(BackupSpec{s, " " + dest.string() + "\t", BackupMode::Full, 0, true, ""}, clock, tuning),
              (ActionOutcome{"备份目标不可写：" + dest.string(), false}));
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(BackupRun, SourceWithBlanksAroundWorks) {
    write_text(src / "a.txt", "a");
    const auto outcome =
        run_backup(BackupSpec{"  " + src.string() + " \n", " " + dest.string(), BackupMode::Full, 0, true, ""}, clock);
    EXPECT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_EQ(archives().size(), 1u);
}

TEST_F(BackupRun, OversizedFileFailsAndLeavesNoArchive) {
    write_text(src / "a.txt", "a");
    fs::resize_file((write_text(src / "huge.bin", ""), src / "huge.bin"), 1ULL << 32);  // sparse
    EXPECT_EQ(run(BackupMode::Full), (ActionOutcome{"备份打包失败：zip 写入数据失败", false}));
    EXPECT_EQ(listing(dest), std::vector<std::string>{owner_file_name("data")});
}

TEST_F(BackupRun, UnreadableSourceFileFailsTheArchive) {
    Manifest manifest;
    manifest.files["a.txt"] = {1, 0};
    manifest.files["lost.txt"] = {1, 0};
    write_text(src / "a.txt", "a");
    const UniqueFd folder(::open(src.c_str(), O_PATH | O_DIRECTORY));
    const UniqueFd out(::open((dir / "x.zip").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    const auto written = write_zip(out.get(), manifest, folder.get());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "读取 lost.txt 失败：No such file or directory (os error 2)");
}

// Busy logs, appended to all the while the run reads them, one read by the workers and one in
// chunks: each entry holds what the file held when the walk saw it, the run ends, and the
// entries, the manifest and the CRCs agree.
TEST_F(BackupRun, FilesThatGrowWhileTheyAreReadAreCutWhereTheWalkSawThem) {
    const std::string line = "2024-06-01 12:00:00 任务 7 已运行\n";
    std::string block;
    while (block.size() < (64 << 10)) block += line;
    std::string large;
    while (large.size() < (3 << 20)) large += block;
    write_text(src / "a-small.log", block);
    write_text(src / "b-large.log", large);
    // Paced, so that the files are still growing when they are read, and bounded, so that a run
    // that reads to the moving end would end too, with entries too long.
    constexpr std::size_t kMostAppended = 64 << 20;
    std::atomic<bool> over{false};
    auto appending = std::async(std::launch::async, [&] {
        const UniqueFd small(::open((src / "a-small.log").c_str(), O_WRONLY | O_APPEND));
        const UniqueFd big(::open((src / "b-large.log").c_str(), O_WRONLY | O_APPEND));
        for (std::size_t appended = 0; !over && appended < kMostAppended; appended += block.size() + line.size()) {
            if (::write(big.get(), block.data(), block.size()) < 0 || ::write(small.get(), line.data(), line.size()) < 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto outcome = run(BackupMode::Full);
    over = true;
    testing::get_within(appending, "the appending");
    ASSERT_TRUE(outcome.ok) << outcome.detail;

    const auto names = archives();
    ASSERT_EQ(names.size(), 1u);
    const fs::path archive = dest / names[0];
    EXPECT_EQ(testing::run_command("unzip -tq '" + archive.string() + "' > /dev/null"), 0);
    const auto entries = read_archive(archive);
    ASSERT_EQ(entries.size(), 3u);
    const auto listed = manifest_from_json(entries[2].content);
    ASSERT_TRUE(listed);
    std::string lines;
    for (int i = 0; i < 2; ++i) {
        const std::string now = read_text(src / entries[i].name);
        const std::uint64_t found = listed->files.at(entries[i].name).size;
        EXPECT_GE(found, i == 0 ? block.size() : large.size());
        EXPECT_LE(found, now.size());
        EXPECT_TRUE(entries[i].content == now.substr(0, found)) << entries[i].name << ": " << entries[i].content.size();
        lines += testing::python_line(entries[i].name, now.substr(0, found));
    }
    const std::string listing = testing::python_listing(archive, dir / "listed.txt");
    EXPECT_EQ(listing.substr(0, listing.find("tarvelin-manifest.json")), lines);
}

TEST_F(BackupRun, RunsOfOneSecondTakeTheNextFreeNames) {
    write_text(src / "a.txt", "a");
    const fs::path foreign = dest / archive_file_name("data", stamp_after(0));
    write_text(foreign, "keep me");
    fs::last_write_time(foreign, fs::file_time_type::clock::now() - std::chrono::hours{1});

    for (int second : {1, 2}) {
        const auto outcome = run(BackupMode::Full);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_NE(outcome.detail.find(archive_file_name("data", stamp_after(second))), std::string::npos)
            << outcome.detail;
    }
    EXPECT_EQ(read_text(foreign), "keep me");
    // The names taken count in the rotation like any other.
    const auto outcome = run(BackupMode::Full, 3);
    EXPECT_TRUE(outcome.detail.ends_with("；轮转清理 1 份旧备份")) << outcome.detail;
    EXPECT_EQ(archives(), (std::vector<std::string>{archive_file_name("data", stamp_after(1)),
                                                    archive_file_name("data", stamp_after(2)),
                                                    archive_file_name("data", stamp_after(3))}));
}

// Sources whose backup names sanitize alike, into one destination.
TEST_F(BackupRun, CollidingSourcesKeepTheirOwnArchives) {
    // Names of 255 bytes that differ only at the end meet once cut to fit the archives' names.
    const std::pair<fs::path, fs::path> pairs[] = {{dir / "x" / "data", dir / "y" / "data"},
                                                   {dir / "x" / "a b", dir / "y" / "a_b"},
                                                   {dir / "x" / (std::string(254, 'n') + "1"),
                                                    dir / "y" / (std::string(254, 'n') + "2")}};
    for (const auto& [first, second] : pairs) {
        write_text(first / "one.txt", "first");
        write_text(second / "two.txt", "second");
        ASSERT_TRUE(run(BackupMode::Full, 1, "", first).ok);
        const auto outcome = run(BackupMode::Full, 1, "", second);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_EQ(outcome.detail.find("轮转"), std::string::npos) << outcome.detail;
        const std::string key = sanitize_name(backup_name(first));
        // The first source keeps the plain name; the other's archives carry a tag of their own.
        const auto plain = archives(key);
        ASSERT_EQ(plain.size(), 1u) << first;
        EXPECT_EQ(read_archive(dest / plain[0]).at(0).name, "one.txt");
        std::vector<std::string> tagged;
        for (const auto& name : listing(dest)) {
            if (name.starts_with("tarvelin-bak-" + key + "-") && name.ends_with(".zip") && name != plain[0]) {
                tagged.push_back(name);
            }
        }
        ASSERT_EQ(tagged.size(), 1u) << second;
        EXPECT_EQ(read_archive(dest / tagged[0]).at(0).name, "two.txt");
        // The next run of the first source rotates its own archive only.
        const auto again = run(BackupMode::Full, 1, "", first);
        EXPECT_TRUE(again.detail.ends_with("；轮转清理 1 份旧备份")) << again.detail;
        EXPECT_TRUE(fs::exists(dest / tagged[0]));
        EXPECT_EQ(archives(key).size(), 1u);
    }
}

TEST_F(BackupRun, CollidingSourcesKeepTheirOwnBaselines) {
    const fs::path first = dir / "x" / "data", second = dir / "y" / "data";
    const auto t0 = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1600000000}});
    // Alike in name, size and time: only the baseline tells them apart.
    for (const auto& source : {first, second}) {
        write_text(source / "same.txt", source == first ? "one" : "two");
        fs::last_write_time(source / "same.txt", t0);
    }
    for (const auto& source : {first, second}) {
        const auto outcome = run(BackupMode::Incremental, 0, "", source);
        EXPECT_TRUE(outcome.detail.starts_with("增量备份完成：1 个文件")) << source << ": " << outcome.detail;
    }
    for (const auto& source : {first, second}) {
        EXPECT_EQ(run(BackupMode::Incremental, 0, "", source),
                  (ActionOutcome{"增量备份：无变化文件，未生成备份包（源：" + source.string() + "）", true}));
    }
}

// Two machines back up one path into one shared folder (a NAS), the first with keep 2 three times
// after the second's one run: each keeps its own key, baseline and rotation, and its archives
// give back its own files. The record that a machine without an id wrote (the path alone, as
// every machine did before) is taken by the first machine with an id that runs, which goes on
// with its chain.
TEST_F(BackupRun, MachinesOfOnePathKeepTheirOwnArchives) {
    const std::string first(32, 'a'), second(32, 'b');
    const fs::path first_home = dir / "first", second_home = dir / "second";
    write_text(first_home / "a.txt", "first's a");
    write_text(first_home / "same.txt", "first's");
    write_text(second_home / "b.txt", "second's b");
    write_text(second_home / "same.txt", "second's");
    const struct {
        std::string machine;
        fs::path home;
        const char* detail;  // how the run begins
    } runs[] = {
        {"", first_home, "增量备份完成：2 个文件"},
        {first, first_home, "增量备份完成：1 个文件"},
        {second, second_home, "增量备份完成：2 个文件"},
        {first, first_home, "增量备份完成："},
        {first, first_home, "增量备份完成："},
        {first, first_home, "增量备份完成："},
    };
    std::string path;
    int round = 0;
    for (const auto& r : runs) {
        if (round++ > 0 && r.home == first_home) change(r.home / "a.txt");
        fs::rename(r.home, src);
        path = fs::canonical(src).string();
        tuning.machine = r.machine;
        const auto outcome = run(BackupMode::Incremental, 2);
        fs::rename(src, r.home);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_TRUE(outcome.detail.starts_with(r.detail)) << round << ": " << outcome.detail;
        if (round == 1) {
            EXPECT_EQ(read_text(dest / owner_file_name("data")), path) << "a machine without an id";
        }
    }
    const std::string second_key = hashed_key("data", path, 1);
    EXPECT_EQ(read_text(dest / owner_file_name("data")), first + "\n" + path);
    EXPECT_EQ(read_text(dest / owner_file_name(second_key)), second + "\n" + path);
    EXPECT_EQ(archives().size(), 2u);
    EXPECT_EQ(kept_content(), testing::tree(first_home));
    EXPECT_EQ(archives(second_key).size(), 1u);
    EXPECT_EQ(kept_content(second_key), testing::tree(second_home));
}

// A file in a folder the walk can enter, whose own path below the source is longer than the
// system takes: passed over as the walk finds it, not a run that fails when the file is read.
TEST_F(BackupRun, AFileWhosePathIsTooLongToOpenIsPassedOver) {
    write_text(src / "a.txt", "a");
    const std::string folder(240, 'd');
    ASSERT_LT(src.string().size(), folder.size()) << "the folders' own path would be too long";
    UniqueFd at(::open(src.c_str(), O_PATH | O_DIRECTORY));
    std::vector<UniqueFd> chain;
    for (int depth = 0; depth < 16; ++depth) {  // 3,855 bytes below the source
        ASSERT_EQ(::mkdirat(at.get(), folder.c_str(), 0755), 0);
        chain.push_back(std::move(at));
        at = UniqueFd(::openat(chain.back().get(), folder.c_str(), O_PATH | O_DIRECTORY));
    }
    const std::string file(255, 'f');
    ASSERT_TRUE(UniqueFd(::openat(at.get(), file.c_str(), O_WRONLY | O_CREAT, 0644)).valid());

    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("全量备份完成：1 个文件")) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；跳过无法备份的 1 项")) << outcome.detail;

    ::unlinkat(at.get(), file.c_str(), 0);
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        ::unlinkat(link->get(), folder.c_str(), AT_REMOVEDIR);
    }
}

TEST_F(BackupRun, EntriesThatCannotBeArchivedAreCountedAndPassedOver) {
    write_text(src / "a.txt", "a");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", src / "zero");
    fs::create_symlink(dir / "nowhere", src / "dangling");  // no file to miss
    // A file whose path is longer than the system takes.
    const std::string long_name(200, 'd');
    UniqueFd at(::open(src.c_str(), O_PATH | O_DIRECTORY));
    std::vector<UniqueFd> chain;
    for (int depth = 0; depth < 25; ++depth) {
        ASSERT_EQ(::mkdirat(at.get(), long_name.c_str(), 0755), 0);
        chain.push_back(std::move(at));
        at = UniqueFd(::openat(chain.back().get(), long_name.c_str(), O_PATH | O_DIRECTORY));
    }
    ASSERT_TRUE(UniqueFd(::openat(at.get(), "deep.txt", O_WRONLY | O_CREAT, 0644)).valid());

    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("全量备份完成：1 个文件")) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；跳过无法备份的 3 项")) << outcome.detail;
    EXPECT_EQ(run(BackupMode::Incremental).detail,
              "增量备份：无变化文件，未生成备份包（源：" + src.string() + "）；跳过无法备份的 3 项");

    // The temporary folder's removal cannot reach what its paths cannot name.
    ::unlinkat(at.get(), "deep.txt", 0);
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        ::unlinkat(link->get(), long_name.c_str(), AT_REMOVEDIR);
    }
}

// The ways a file is staged: unnamed where the file system offers it, under a staging name, and
// hidden on a file system without unnamed files.
enum class Staged { Unnamed, Named, Hidden };
constexpr Staged kStagedKinds[] = {Staged::Unnamed, Staged::Named, Staged::Hidden};

Result<StagedFile> stage_file(Staged kind, int folder, const std::string& name) {
    switch (kind) {
        case Staged::Unnamed:
            return StagedFile::create(folder, name, 0644);
        case Staged::Named:
            return StagedFile::create_named(folder, name, 0644);
        case Staged::Hidden:
            break;
    }
    return StagedFile::create_hidden(folder, name, 0644, {testing::no_unnamed});
}

TEST(Staging, FilesAreFlushedBeforeTheyHaveTheirName) {
    testing::TempDir dir;
    const UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    // What each flush found: the file's size, and what the final name held yet.
    static std::vector<std::string> seen;
    static fs::path watched;
    seen.clear();
    watched = dir / "final";
    const SyncFn recording = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        seen.push_back(std::to_string(st.st_size) + " " + (fs::exists(watched) ? read_text(watched) : "-"));
        return ::fsync(fd);
    };
    const std::string name = "final";
    for (const auto kind : kStagedKinds) {
        auto file = stage_file(kind, folder.get(), name);
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_full(file->fd(), "content"));
        ASSERT_TRUE(file->publish({&name, 1}, recording));
        EXPECT_EQ(read_text(watched), "content");
        // Replacing a file flushes the new content before it takes the name.
        auto next = stage_file(kind, folder.get(), name);
        ASSERT_TRUE(next);
        ASSERT_TRUE(write_full(next->fd(), "updated"));
        ASSERT_TRUE(next->replace(name, recording));
        EXPECT_EQ(read_text(watched), "updated");
        fs::remove(watched);
    }
    const std::vector<std::string> each{"7 -", "7 content"};
    EXPECT_EQ(seen, (std::vector<std::string>{each[0], each[1], each[0], each[1], each[0], each[1]}));
}

TEST(Staging, PublishingNeverReplacesAndUnpublishedFilesVanish) {
    testing::TempDir dir;
    write_text(dir / "taken", "old");
    const UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    for (const auto kind : kStagedKinds) {
        const bool named = kind == Staged::Named;
        auto stage = [&](const std::string& name) {
            const auto before = listing(dir.path()).size();
            auto file = stage_file(kind, folder.get(), name);
            EXPECT_TRUE(file) << file.error();
            EXPECT_TRUE(write_full(file->fd(), "new"));
            EXPECT_EQ(file->staging_name().empty(), !named);
            EXPECT_EQ(listing(dir.path()).size(), before + (named ? 1 : 0));  // the staging name
            return std::move(*file);
        };
        const std::vector<std::string> taken{"taken"}, names{"taken", "fresh"};
        {
            auto file = stage("taken");
            const auto published = file.publish(taken);
            ASSERT_FALSE(published);
            EXPECT_EQ(published.error(), "File exists (os error 17)");
        }
        { auto dropped = stage("dropped"); }
        {
            auto file = stage("taken");
            EXPECT_EQ(*file.publish(names), "fresh");  // the first free name
        }
        write_text(dir / "replaced", "old");
        fs::create_symlink(dir / "taken", dir / "link");
        {
            auto file = stage("replaced");
            EXPECT_TRUE(file.replace("replaced"));
            auto over_link = stage("link");
            EXPECT_TRUE(over_link.replace("link"));  // the link goes, not its target
        }
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"fresh", "link", "replaced", "taken"}))
            << static_cast<int>(kind);
        EXPECT_FALSE(fs::is_symlink(dir / "link"));
        EXPECT_EQ(read_text(dir / "taken"), "old");
        EXPECT_EQ(read_text(dir / "fresh"), "new");
        EXPECT_EQ(read_text(dir / "replaced"), "new");
        fs::remove(dir / "fresh");
        fs::remove(dir / "replaced");
        fs::remove(dir / "link");
    }
}

// Where the file system offers no unnamed files, a hidden file has no name while it is written,
// so a process killed meanwhile leaves nothing readable behind.
TEST(Staging, HiddenFilesLeaveNothingWhenTheProcessDies) {
    testing::TempDir dir;
    const UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto file = StagedFile::create_hidden(folder.get(), "secret.zip", 0600, {testing::no_unnamed});
        const bool written = file && write_full(file->fd(), "PK secret");
        (void)!::write(ready[1], written ? "1" : "0", 1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    const auto while_open = listing(dir.path());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(state, '1');
    EXPECT_EQ(while_open, std::vector<std::string>{});
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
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
        auto baseline = StagedFile::create_named(folder.get(), sidecar_file_name("data"), 0644);
        (void)!::write(ready[1], file && baseline ? "1" : "0", 1);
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
    // Not the run's own: another backup's staging file, and a user's copies, whatever their suffix.
    std::vector<std::string> kept{staging_file_name(archive_file_name("other", "20240101-000000"), "ab3de9ab3de9"),
                                  old_name + ".backup", encrypted_file_name(old_name) + ".bak001",
                                  "." + old_name + ".Ab3dE9", old_name + ".Qw12Er"};
    for (const auto& name : kept) write_text(dest / name, "not the run's");
    auto live = StagedFile::create_named(folder.get(), old_name, 0600);  // a run still writing
    ASSERT_TRUE(live);
    ASSERT_EQ(listing(dest).size(), kept.size() + 3);
    // The leftover of another user (standing in: the run takes another uid for its own) stays.
    remove_staging_leftovers(dest, folder.get(), "data", ::geteuid() + 1);
    ASSERT_EQ(listing(dest).size(), kept.size() + 3);

    const auto outcome = run(BackupMode::Full, 1);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    auto left = listing(dest);
    std::erase_if(left, [](const std::string& name) { return is_rotation_member(name, "data"); });
    kept.insert(kept.end(), {live->staging_name(), "tarvelin-bak-data.manifest.json", owner_file_name("data")});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(archives().size(), 1u);
}

// Another user's leftover stays, also where its group id is the number of the run's user (a
// folder shared through a group whose id equals that uid). Giving the file away takes root.
TEST(Staging, AnotherUsersLeftoverStaysWhateverItsGroup) {
    testing::TempDir dir;
    const std::string leftover = staging_file_name(archive_file_name("data", "20240101-000000"), "ab3de9ab3de9");
    write_text(dir / leftover, "theirs");
    constexpr uid_t kRunOwner = 4242, kAnotherUser = 4343;
    if (::lchown((dir / leftover).c_str(), kAnotherUser, kRunOwner) != 0) {
        GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
    }
    const UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    remove_staging_leftovers(dir.path(), folder.get(), "data", kRunOwner);
    EXPECT_TRUE(fs::exists(dir / leftover));
    remove_staging_leftovers(dir.path(), folder.get(), "data", kAnotherUser);
    EXPECT_FALSE(fs::exists(dir / leftover));
}

TEST_F(BackupRun, FreeSpaceIsMeasuredWhereTheDestinationLies) {
    write_text(src / "a.txt", "a");
    write_sparse(src / "huge.bin", 15ULL << 40);
    const auto outcome = run(BackupMode::Full);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.starts_with("磁盘空间不足：需要约 18432.0 GB，目标盘仅剩 ")) << outcome.detail;
    EXPECT_EQ(listing(dest), std::vector<std::string>{owner_file_name("data")});
}

// A destination that others can write: links planted under the names the run uses, the old
// fixed ones included, change nothing outside it.
TEST_F(BackupRun, LinksPlantedInTheDestinationChangeNothingOutside) {
    write_text(src / "a.txt", "a");
    const fs::path precious = dir / "tarvelin.db";
    write_text(precious, "precious");
    fs::create_directories(dest);
    const std::string planted[] = {"." + probe_file_name(), sidecar_file_name("data") + ".tmp",
                                   archive_file_name("data", stamp_after(0))};
    for (const auto& name : planted) fs::create_symlink(precious, dest / name);
    const auto outcome = run(BackupMode::Full);
    EXPECT_TRUE(outcome.ok) << outcome.detail;
    // A link in the baseline's place is neither read nor written through.
    fs::remove(dest / sidecar_file_name("data"));
    fs::create_symlink(precious, dest / sidecar_file_name("data"));
    const auto again = run(BackupMode::Incremental);
    EXPECT_TRUE(again.detail.starts_with("增量备份完成：1 个文件")) << again.detail;
    EXPECT_EQ(read_text(precious), "precious");
    for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(dest / name)) << name;
    EXPECT_EQ(archives().size(), 3u);  // the planted link and the two runs' archives
}

TEST_F(BackupRun, ArchivesBaselineAndRecordAreTheOwnersOnly) {
    write_text(src / "a.txt", "a");
    const mode_t old_mask = ::umask(022);
    const bool plain = run(BackupMode::Full).ok, sealed = run(BackupMode::Full, 0, "pw").ok;
    ::umask(old_mask);
    ASSERT_TRUE(plain && sealed);
    const auto files = listing(dest);
    ASSERT_EQ(files.size(), 4u);  // two archives, the baseline, the record of the source
    for (const auto& name : files) {
        EXPECT_EQ(fs::status(dest / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    }
}

// Look-alikes of another user in a shared destination, dated in the future, where the file system
// maps owners: the run works as another uid than the one its files show (handed in), and the
// look-alikes belong to a third (given away, which takes root). They are not counted, not read as
// the baseline, not deleted and not replaced, and do not push the run's stamp.
TEST_F(BackupRun, AnotherUsersLookAlikesNeitherCountNorGo) {
    write_text(src / "a.txt", "a");
    fs::last_write_time(src / "a.txt",
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1600000000}}));
    tuning.owner = ::geteuid() + 1;
    std::vector<std::string> planted;
    for (const char* day : {"20990101", "20990102", "20990103"}) {
        planted.push_back(archive_file_name("data", std::string(day) + "-000000"));
        write_text(dest / planted.back(), "not ours");
        fs::last_write_time(dest / planted.back(), fs::file_time_type::clock::now() + std::chrono::hours{24 * 365 * 70});
    }
    // A baseline that calls the source unchanged, and what looks like a crash's staging file.
    planted.push_back(sidecar_file_name("data"));
    write_text(dest / planted.back(), R"({"files":{"a.txt":[1,1600000000000]},"baseTime":0})");
    planted.push_back(staging_file_name(archive_file_name("data", "20240101-000000"), "ab3de9ab3de9"));
    std::map<std::string, std::string> before;
    for (const auto& name : planted) {
        if (!fs::exists(dest / name)) write_text(dest / name, "not ours");
        before[name] = read_text(dest / name);
        if (::lchown((dest / name).c_str(), ::geteuid() + 2, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
        }
    }

    const auto outcome = run(BackupMode::Incremental, 1);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("增量备份完成：1 个文件 → " + archive_file_name("data", stamp_after(0))))
        << outcome.detail;
    EXPECT_EQ(outcome.detail.find("轮转"), std::string::npos) << outcome.detail;
    // The run is full for want of a baseline, and says why.
    EXPECT_TRUE(outcome.detail.ends_with("；增量基线 tarvelin-bak-data.manifest.json 被他人占用，未使用"))
        << outcome.detail;
    for (const auto& [name, content] : before) EXPECT_EQ(read_text(dest / name), content) << name;
    EXPECT_EQ(archives().size(), 4u);
}

// Another user's record of the key is theirs even where it names this source: the run takes a key
// of its own and leaves the record as it is.
TEST_F(BackupRun, AnotherUsersRecordOfTheKeyIsTheirs) {
    write_text(src / "a.txt", "a");
    const std::string naming = fs::canonical(src).string();
    write_text(dest / owner_file_name("data"), naming);
    if (::lchown((dest / owner_file_name("data")).c_str(), ::geteuid() + 2, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
    }
    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(archives("data").empty()) << outcome.detail;
    EXPECT_EQ(read_text(dest / owner_file_name("data")), naming);
}

// On a mount that maps owners the run's files show another uid than the user it works as (handed
// in here): they are still its own, so the baseline, the record of the source, rotation and the
// removal of a crash's leftovers work as anywhere else.
TEST_F(BackupRun, FilesUnderTheOwnerTheMountShowsAreTheRunsOwn) {
    tuning.owner = ::geteuid() + 1;
    write_text(src / "a.txt", "a");
    write_text(src / "b.txt", "b");
    const std::string leftover = staging_file_name(archive_file_name("data", "20240101-000000"), "ab3de9ab3de9");
    write_text(dest / leftover, "PK");
    for (int round = 1; round <= 3; ++round) {
        change(src / "a.txt");
        const auto outcome = run(BackupMode::Incremental, 2);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        // The third would rotate away the first, which the second builds on: it takes both files.
        EXPECT_TRUE(outcome.detail.starts_with(round == 2 ? "增量备份完成：1 个文件" : "增量备份完成：2 个文件"))
            << outcome.detail;
        EXPECT_EQ(outcome.detail.find("他人"), std::string::npos) << outcome.detail;
    }
    EXPECT_EQ(archives().size(), 2u);
    EXPECT_FALSE(fs::exists(dest / leftover));
    EXPECT_EQ(kept_content(), testing::tree(src));
}

// Runs within one second, with rotation freeing the oldest stamps meanwhile: the newest content
// carries the latest name.
TEST_F(BackupRun, QuickRunsKeepTheirNamesInTheOrderOfTheirContent) {
    for (int i = 1; i <= 5; ++i) {
        write_text(src / "n.txt", std::to_string(i));
        const auto outcome = run(BackupMode::Full, 3);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
    }
    std::vector<std::string> contents;
    for (const auto& name : archives()) contents.push_back(read_archive(dest / name).at(0).content);
    EXPECT_EQ(contents, (std::vector<std::string>{"3", "4", "5"}));
}

// The second of two sources named alike rotates by its own key: the first's archives are not its.
TEST_F(BackupRun, RotationFollowsTheSourcesKey) {
    const fs::path first = dir / "x" / "data", second = dir / "y" / "data";
    write_text(first / "one.txt", "first");
    write_text(second / "two.txt", "second");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(BackupMode::Full, 0, "", first).ok);
    for (int i = 0; i < 2; ++i) {
        const auto outcome = run(BackupMode::Full, 1, "", second);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
    }
    const auto own = archives("data");
    ASSERT_EQ(own.size(), 2u);
    for (const auto& name : own) EXPECT_EQ(read_archive(dest / name).at(0).content, "first") << name;
    // Two archives, baselines and records of the sources, and one archive of the second.
    EXPECT_EQ(listing(dest).size(), 7u);
}

// On a file system without unnamed files, where the archive has a name while it is written, no
// file of an encrypted backup's run holds its plain archive whenever the run makes a file.
TEST_F(BackupRun, PlainArchiveOfAnEncryptedBackupNeverHasAName) {
    static fs::path watched;
    static std::vector<std::string> plain;
    watched = dest;
    plain.clear();
    write_text(src / "a.txt", "secret");
    fs::create_directories(dest);
    tuning.files.open = [](int dir_fd, const char* path, int flags, mode_t mode) {
        for (const auto& name : listing(watched)) {
            if (read_text(watched / name).starts_with("PK\x03\x04")) plain.push_back(name);
        }
        return testing::no_unnamed(dir_fd, path, flags, mode);
    };
    const auto outcome = run(BackupMode::Full, 0, "pw");
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_EQ(plain, std::vector<std::string>{});
    EXPECT_EQ(listing(dest), (std::vector<std::string>{owner_file_name("data"),
                                                       encrypted_file_name(archive_file_name("data", stamp_after(0))),
                                                       sidecar_file_name("data")}));
}

TEST_F(BackupRun, LinkCyclesEndTheWalk) {
    write_text(src / "a.txt", "a");
    write_text(src / "sub" / "b.txt", "b");
    fs::create_directory_symlink(src, src / "sub" / "loop");
    fs::create_directory_symlink(src / "sub", src / "alias");
    std::vector<std::string> names;
    EXPECT_EQ(walk_source(src, [&](std::string relative, const struct stat&) { names.push_back(relative); }), 0u);
    std::sort(names.begin(), names.end());
    // A link back to a folder on the way down is not entered; a second way into a folder is.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "alias/b.txt", "sub/b.txt"}));
}

// Files come in the order of their entry names, so that the archive can be written during the
// walk: a folder's files where its name and a '/' sort, a link to a folder as a folder, a
// backslash as the character it is.
TEST_F(BackupRun, TheWalkFindsFilesInTheOrderOfTheirEntryNames) {
    for (const char* name : {"ab", "a.txt", "a/x", "a-b", "a/x.d/y", "a/x-y", "Z", "a\\x", "a/x\\y"}) {
        write_text(src / name, name);
    }
    fs::create_directory_symlink(src / "a", src / "a+");
    std::vector<std::string> names;
    EXPECT_EQ(walk_source(src, [&](std::string relative, const struct stat&) { names.push_back(relative); }), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "a+/x", "a+/x-y", "a+/x.d/y", "a+/x\\y", "a-b", "a.txt", "a/x",
                                               "a/x-y", "a/x.d/y", "a/x\\y", "a\\x", "ab"}));
}

// Names the archive cannot hold as they are: bytes that are not UTF-8 (a folder's with all it
// holds) and the manifest's own entry name at the top. Each is passed over with a warning naming
// it and counted; a restore gives back every other file.
TEST_F(BackupRun, NamesARestoreCouldNotGiveBackArePassedOverAndNamed) {
    const testing::TestLog log;
    ASSERT_TRUE(log.installed()) << log.error();
    write_text(src / "a.txt", "a");
    write_text(src / "bad\xFF.txt", "not UTF-8");
    write_text(src / "dir\xFE" / "in.txt", "below a name that is not UTF-8");
    write_text(src / "tarvelin-manifest.json", "a file of the user's");
    write_text(src / "sub" / "tarvelin-manifest.json", "a file of the user's, deeper");
    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("全量备份完成：2 个文件")) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；跳过无法备份的 3 项")) << outcome.detail;
    const std::string lines = log.lines();
    for (const std::string& warning :
         {"备份跳过 " + src.string() + "/bad\uFFFD.txt：名称不是有效的 UTF-8",
          "备份跳过 " + src.string() + "/dir\uFFFD：名称不是有效的 UTF-8",
          "备份跳过 " + src.string() + "/tarvelin-manifest.json：与备份包的清单条目同名"}) {
        EXPECT_NE(lines.find(warning), std::string::npos) << warning << " not in\n" << lines;
    }
    EXPECT_EQ(kept_content(), (std::vector<std::pair<std::string, std::string>>{
                                  {"a.txt", "a"}, {"sub/tarvelin-manifest.json", "a file of the user's, deeper"}}));
}

// A destination whose free space is known to be short (as the disk-space call tells it) gets
// nothing of the file that does not fit: the run stops writing before it opens that file, and
// fails with the shortage.
TEST_F(BackupRun, ARunShortOfSpaceStopsBeforeTheFileThatDoesNotFit) {
    write_text(src / "a.txt", "a");
    write_text(src / "b.bin", std::string(2 << 20, 'b'));  // more than a chunk: opened as it is taken
    tuning.space = [](std::string_view) -> std::optional<DiskSpace> { return DiskSpace{1ULL << 30, 1ULL << 20}; };
    const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(opens.get(), (src / "b.bin").c_str(), IN_OPEN), 0);
    const auto outcome = run(BackupMode::Full);
    EXPECT_EQ(outcome, (ActionOutcome{"磁盘空间不足：需要约 2.5 MB，目标盘仅剩 1.0 MB", false}));
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    EXPECT_EQ(::read(opens.get(), event, sizeof event), -1) << "the file that does not fit was opened";
    EXPECT_EQ(listing(dest), std::vector<std::string>{owner_file_name("data")});
}

// The walk runs on a thread of its own: one that does not end fails the test in seconds.
std::pair<std::vector<std::string>, std::uint64_t> walk_within_bound(const fs::path& folder) {
    auto walking = std::async(std::launch::async, [folder] {
        std::vector<std::string> names;
        const auto passed_over = walk_source(
            folder, [&](std::string relative, const struct stat&) { names.push_back(std::move(relative)); });
        std::sort(names.begin(), names.end());
        return std::pair{std::move(names), passed_over};
    });
    return testing::get_within(walking, "the walk");
}

// Links that lead around through a sibling folder end where a folder repeats on the way down; a
// link into the kernel's view of the system (/proc/self leads to every process's root, "/") is
// passed over and counted.
TEST_F(BackupRun, SiblingCyclesEndAndPseudoFileSystemsArePassedOver) {
    write_text(src / "a.txt", "a");
    write_text(src / "left" / "l.txt", "l");
    write_text(src / "right" / "r.txt", "r");
    fs::create_directory_symlink("../right", src / "left" / "to_right");
    fs::create_directory_symlink("../left", src / "right" / "to_left");
    fs::create_directory_symlink("/proc/self", src / "proc");
    const auto [names, passed_over] = walk_within_bound(src);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "left/l.txt", "left/to_right/r.txt", "right/r.txt",
                                               "right/to_left/l.txt"}));
    EXPECT_EQ(passed_over, 1u);

    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("全量备份完成：5 个文件")) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；跳过无法备份的 1 项")) << outcome.detail;
    EXPECT_EQ(entry_names(newest_archive()), (std::vector<std::string>{"a.txt", "left/l.txt", "left/to_right/r.txt",
                                                                     "right/r.txt", "right/to_left/l.txt",
                                                                     "tarvelin-manifest.json"}));
    // A source on such a file system holds nothing to back up.
    EXPECT_EQ(walk_within_bound("/proc/self"), (std::pair{std::vector<std::string>{}, std::uint64_t{1}}));
}

// Links without a cycle can still reach one folder in exponentially many ways (two links to the
// next level, twelve levels deep: 4,096 ways to the last); each folder is entered a bounded
// number of times, so the walk stays proportional to the tree.
TEST_F(BackupRun, LinksReachingAFolderInManyWaysAreBounded) {
    constexpr int kLevels = 12;
    for (int level = 0; level < kLevels; ++level) {
        const fs::path here = src / ("d" + std::to_string(level));
        fs::create_directories(here);
        if (level + 1 == kLevels) {
            write_text(here / "f.txt", "f");
            continue;
        }
        const std::string next = "../d" + std::to_string(level + 1);
        fs::create_directory_symlink(next, here / "a");
        fs::create_directory_symlink(next, here / "b");
    }
    const auto [names, passed_over] = walk_within_bound(src / "d0");
    EXPECT_EQ(names.size(), 16u);
    EXPECT_GT(passed_over, 0u);
    EXPECT_TRUE(std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("/f.txt"); }));
}

TEST_F(BackupRun, AStoppedRunLeavesNothingBehind) {
    write_text(src / "a.txt", "a");
    write_text(src / "sub" / "b.txt", "b");
    std::stop_source stop;
    stop.request_stop();
    for (const std::string password : {"", "pw"}) {
        const auto outcome = run_backup(BackupSpec{src.string(), dest.string(), BackupMode::Full, 0, true, password},
                                        clock, BackupTuning{default_zip_workers(), kFastScrypt}, stop.get_token());
        EXPECT_FALSE(outcome.ok) << password;
        EXPECT_TRUE(archives().empty()) << password;
        EXPECT_FALSE(fs::exists(dest / sidecar_file_name("data"))) << password;
    }
    EXPECT_FALSE(testing::holds_files_below(dir.path()));
    std::vector<std::string> names;
    walk_source(src, [&](std::string relative, const struct stat&) { names.push_back(relative); }, stop.get_token());
    EXPECT_TRUE(names.empty());
}

// Stopped while it writes the archive (gigabytes of zeros that take seconds to compress), and
// encrypts it as it writes, the run ends between two chunks and its staging file goes with it.
TEST_F(BackupRun, AStopWhileWritingEndsTheRun) {
    for (int i = 0; i < 4; ++i) write_sparse(src / ("zeros-" + std::to_string(i)), 1ULL << 30);
    for (const std::string password : {"", "pw"}) {
        std::stop_source stop;
        auto running = std::async(std::launch::async, [&] {
            return run_backup(BackupSpec{src.string(), dest.string(), BackupMode::Full, 0, true, password}, clock,
                              BackupTuning{default_zip_workers(), kFastScrypt}, stop.get_token());
        });
        // Writing has begun once a source file is open, or the run is already over.
        const auto over = [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        ASSERT_TRUE(testing::eventually([&] { return testing::holds_files_below(src) || over(); }));
        stop.request_stop();
        const auto outcome = testing::get_within(running, "the stopped backup");
        EXPECT_EQ(archives().size(), outcome.ok ? 1u : 0u) << outcome.detail;
        EXPECT_FALSE(testing::holds_files_below(dir.path()));
        for (const auto& name : listing(dest)) {
            EXPECT_FALSE(name.find(".tvpart-") != std::string::npos) << name << " left by " << outcome.detail;
        }
        for (const auto& name : archives()) fs::remove(dest / name);
    }
}

}  // namespace
}  // namespace tarvelin
