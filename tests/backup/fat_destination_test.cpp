// Backups into, and restores onto, a real FAT file system mounted through FUSE.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/names.hpp"
#include "backup_kill_loop.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/fat_mount.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::kFastScrypt;
using testing::listing;
using testing::stamp_after;
using testing::tree;
using testing::write_text;

// The names in a folder once FUSE has removed the files it kept for open handles of removed names.
std::vector<std::string> settled_listing(const fs::path& folder) {
    EXPECT_TRUE(testing::settled(folder)) << "FUSE kept removed files";
    return listing(folder);
}

struct FatDestination : testing::RestoreFixture {
    testing::FatMount fat{dir.path()};
    fs::path src = dir / "data";
    testing::ManualClock clock;  // every run in the same second

    void SetUp() override {
        RestoreFixture::SetUp();
        if (const auto why = fat.mount(); !why.empty()) GTEST_SKIP() << "no FAT through FUSE here: " << why;
    }
    ActionOutcome run(BackupMode mode, const std::string& password = "", std::uint32_t keep = 0) {
        return run_backup(BackupSpec{src.string(), (fat.at() / "out").string(), mode, keep, true, password}, clock,
                          BackupTuning{default_zip_workers(), kFastScrypt});
    }
};

TEST_F(FatDestination, BackupsAndRestoresWork) {
    write_text(src / "a.txt", "alpha");
    write_text(src / "sub" / "b.txt", std::string(200000, 'b'));
    const auto name_at = [](int second) { return archive_file_name("data", stamp_after(second)); };
    const struct {
        BackupMode mode;
        const char* password;
        std::string detail;
    } runs[] = {
        {BackupMode::Full, "", "全量备份完成：2 个文件 → " + name_at(0)},
        {BackupMode::Full, "", "全量备份完成：2 个文件 → " + name_at(1)},
        {BackupMode::Incremental, "", "增量备份完成：1 个文件 → " + name_at(2)},
        {BackupMode::Full, "pw", "全量备份完成：2 个文件 → " + encrypted_file_name(name_at(3))},
    };
    for (const auto& r : runs) {
        if (r.mode == BackupMode::Incremental) write_text(src / "a.txt", "changed");
        const auto outcome = run(r.mode, r.password);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_TRUE(outcome.detail.starts_with(r.detail)) << outcome.detail;
    }
    const fs::path out = fat.at() / "out";
    EXPECT_EQ(settled_listing(out), (std::vector<std::string>{owner_file_name("data"), name_at(0), name_at(1),
                                                              name_at(2), encrypted_file_name(name_at(3)),
                                                              sidecar_file_name("data")}));
    EXPECT_EQ(testing::read_archive(out / name_at(2)).at(0).content, "changed");

    // A restore onto the FAT file system replaces a file of an entry's name.
    const fs::path back = fat.at() / "back";
    write_text(back / "a.txt", "old");
    const auto restored = backup_restore((out / encrypted_file_name(name_at(3))).string(), "pw", back.string(),
                                         kFastScrypt);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 2u);
    EXPECT_EQ(tree(back), tree(src));
    EXPECT_EQ(settled_listing(back), (std::vector<std::string>{"a.txt", "sub"}));
}

// A drive blind to case holds one file for names that differ in case only: a restore that would
// write it twice fails at the second entry, naming both, with every entry before it in place.
TEST_F(FatDestination, NamesThatDifferInCaseOnlyFailTheRestore) {
    const struct {
        std::vector<std::string> files;
        std::string error;
        std::vector<std::pair<std::string, std::string>> restored;
    } cases[] = {
        {{"A.txt", "a.txt", "z.txt"}, "恢复 a.txt 失败：目标中的这个文件已由条目 A.txt 写入", {{"A.txt", "A.txt"}}},
        {{"Dir/x.txt", "dir/x.txt"},
         "恢复 dir/x.txt 失败：目标中的这个文件已由条目 Dir/x.txt 写入",
         {{"Dir/x.txt", "Dir/x.txt"}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(src);
        fs::remove_all(dir / "out");
        for (const auto& name : c.files) write_text(src / name, name);
        ASSERT_TRUE(run_backup(BackupSpec{src.string(), (dir / "out").string(), BackupMode::Full, 0, true, ""}, clock,
                               BackupTuning{default_zip_workers(), kFastScrypt})
                        .ok);
        const fs::path archive = dir / "out" / archive_file_name("data", stamp_after(0));
        const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        const fs::path back = fat.at() / "back";
        const auto restored = extract_backup_zip(fd.get(), back);
        ASSERT_FALSE(restored) << c.files[0];
        EXPECT_EQ(restored.error(), c.error);
        EXPECT_EQ(tree(back), c.restored);
        fs::remove_all(back);
    }
}

// FAT keeps last-write times in steps of two seconds: runs close together give their archives one
// time, and the one just made stays.
TEST_F(FatDestination, KeepingOneOfRunsCloseTogetherKeepsTheNewest) {
    write_text(src / "a.txt", "alpha");
    for (int second = 0; second < 3; ++second) {
        write_text(src / "a.txt", "round " + std::to_string(second));
        const auto outcome = run(BackupMode::Full, "", 1);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_EQ(settled_listing(fat.at() / "out"),
                  (std::vector<std::string>{owner_file_name("data"), archive_file_name("data", stamp_after(second)),
                                            sidecar_file_name("data")}));
    }
    EXPECT_EQ(testing::read_archive(fat.at() / "out" / archive_file_name("data", stamp_after(2))).at(0).content,
              "round 2");
}

// FUSE gives no unnamed files, so an archive has a name from its first byte: killed at any moment,
// an encrypted backup leaves nothing there in the clear.
TEST_F(FatDestination, KilledEncryptedBackupsLeaveNoPlaintext) {
    const auto result = testing::run_kill_loop(dir.path(), 12, ::testing::UnitTest::GetInstance()->random_seed(),
                                               fat.at() / "out", true);
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.kills, 12);
}

}  // namespace
}  // namespace tarvelin
