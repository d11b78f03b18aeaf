// Restores onto drives blind to case in every script: exFAT through FUSE where the machine lends
// the test a loop device, and everywhere a case-blind file system of the tests' own.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "backup/names.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "support/case_blind_mount.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::tree;

// Backups of names that such a drive takes for one file, restored onto it: the second of the twins
// fails, naming the first, before it replaces anything, with every entry before it in place as
// it was; many entries between the twins, or none.
void expect_twins_caught(const fs::path& work, const fs::path& drive) {
    std::vector<std::string> letters{"Ä.txt", "ä.txt"};
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Äx%03d.txt", i);
        letters.push_back(name);
    }
    const struct {
        std::vector<std::string> files;
        std::string first, second;
    } cases[] = {
        {letters, "Ä.txt", "ä.txt"},
        {{"Жук", "жук"}, "Жук", "жук"},
        {{"Ω", "ω"}, "Ω", "ω"},
        {{"Ａ", "ａ"}, "Ａ", "ａ"},
        {{"Éclair/x.txt", "Éclair/y.txt", "éclair/x.txt"}, "Éclair/x.txt", "éclair/x.txt"},
    };
    testing::ManualClock clock;
    int round = 0;
    for (const auto& c : cases) {
        const fs::path src = work / ("data" + std::to_string(round)), out = work / ("out" + std::to_string(round)),
                       back = drive / ("back" + std::to_string(round));
        ++round;
        std::vector<std::pair<std::string, std::string>> before;
        for (const auto& name : c.files) {
            testing::write_text(src / name, name);
            if (name < c.second) before.emplace_back(name, name);
        }
        std::sort(before.begin(), before.end());
        const auto outcome = run_backup(BackupSpec{src.string(), out.string(), BackupMode::Full, 0, true, ""}, clock,
                                        BackupTuning{default_zip_workers(), testing::kFastScrypt});
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        fs::path archive;
        for (const auto& name : testing::listing(out)) {
            if (name.ends_with(".zip")) archive = out / name;
        }
        const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        const auto restored = extract_backup_zip(fd.get(), back);
        ASSERT_FALSE(restored) << c.second;
        EXPECT_EQ(restored.error(), "恢复 " + c.second + " 失败：目标中的这个文件已由条目 " + c.first + " 写入");
        EXPECT_TRUE(testing::settled(back)) << "FUSE kept removed files";
        EXPECT_EQ(tree(back), before) << c.second;
    }
}

TEST(CaseBlindDestination, TwinsInAnyScriptFailTheRestoreOnExfat) {
    testing::TempDir dir;
    testing::ExfatMount exfat(dir.path());
    if (const auto why = exfat.mount(); !why.empty()) GTEST_SKIP() << "no exFAT through FUSE here: " << why;
    expect_twins_caught(dir.path(), exfat.at());
}

// exFAT takes a loop device, which many machines do not lend; this file system folds case as exFAT
// does and gives each spelling a node of its own, as FUSE file systems do.
TEST(CaseBlindDestination, TwinsInAnyScriptFailTheRestoreOnACaseBlindFileSystem) {
    testing::TempDir dir;
    testing::CaseBlindMount blind(dir.path());
    if (const auto why = blind.mount(); !why.empty()) GTEST_SKIP() << "no FUSE file system of Python's here: " << why;
    expect_twins_caught(dir.path(), blind.at());
}

}  // namespace
}  // namespace tarvelin
