// Backups into a folder that a mount shows with the user's files under another uid, as sshfs to a
// NAS account, or NTFS and exFAT mounted with a fixed uid, do: bindfs through FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backup/names.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "support/fuse_mount.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// The user's files are shown as this uid's; the files of a third stay as they are.
constexpr uid_t kShownAs = 4242;
constexpr uid_t kAnotherUser = 4343;

TEST(MappedDestination, TheRunsFilesAreItsOwnAndAnotherUsersStayTheirs) {
    testing::TempDir dir;
    testing::MappedMount mapped(dir.path(), ::geteuid(), kShownAs);
    if (const auto why = mapped.mount(); !why.empty()) GTEST_SKIP() << "no bindfs through FUSE here: " << why;
    const fs::path src = dir / "data", dest = mapped.at() / "out";
    // Another user's archive, later than any of the runs', and a crash's leftover of theirs.
    const std::vector<std::string> theirs{
        archive_file_name("data", "20990101-000000"),
        staging_file_name(archive_file_name("data", "20240101-000000"), "ab3de9ab3de9")};
    for (const auto& name : theirs) {
        write_text(mapped.source() / "out" / name, "theirs");
        if (::lchown((mapped.source() / "out" / name).c_str(), kAnotherUser, static_cast<gid_t>(-1)) != 0) {
            GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
        }
    }
    write_text(src / "a.txt", "a");
    write_text(src / "b.txt", "b");
    testing::ManualClock clock;
    for (int round = 1; round <= 3; ++round) {
        // A new size every round: two writes may fall in one of the milliseconds runs compare.
        write_text(src / "a.txt", std::string(round + 1, 'r'));
        const auto outcome = run_backup(BackupSpec{src.string(), dest.string(), BackupMode::Incremental, 2, true, ""},
                                        clock, BackupTuning{default_zip_workers(), testing::kFastScrypt});
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        // The second builds on the first; the third would rotate the first away and takes both files.
        EXPECT_TRUE(outcome.detail.starts_with(round == 2 ? "增量备份完成：1 个文件" : "增量备份完成：2 个文件"))
            << outcome.detail;
        EXPECT_EQ(outcome.detail.find("他人"), std::string::npos) << outcome.detail;
    }
    std::vector<std::string> ours;
    for (const auto& name : testing::listing(dest)) {
        if (is_rotation_member(name, "data") && name != theirs[0]) ours.push_back(name);
    }
    EXPECT_EQ(ours.size(), 2u);
    for (const auto& name : theirs) EXPECT_EQ(testing::read_text(dest / name), "theirs") << name;
    const fs::path into = dir / "restored";
    for (const auto& name : ours) {
        const UniqueFd fd(::open((dest / name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(extract_backup_zip(fd.get(), into)) << name;
    }
    EXPECT_EQ(testing::tree(into), testing::tree(src));
}

// A restore onto such a mount takes the files shown under the mapped owner for its own, as the
// backup does: a file it replaces keeps its mode, and a killed restore's staging file goes.
TEST(MappedDestination, ARestoreTakesTheFilesShownAsTheUsersForItsOwn) {
    testing::TempDir dir;
    testing::MappedMount mapped(dir.path(), ::geteuid(), kShownAs);
    if (const auto why = mapped.mount(); !why.empty()) GTEST_SKIP() << "no bindfs through FUSE here: " << why;
    const testing::ScopedUmask mask(022);
    const fs::path src = dir / "data", out = dir / "out", back = mapped.at() / "back";
    write_text(src / "secret.txt", "new secret");
    write_text(src / "run.sh", "#!/bin/sh\n");
    testing::ManualClock clock;
    ASSERT_TRUE(run_backup(BackupSpec{src.string(), out.string(), BackupMode::Full, 0, true, ""}, clock).ok);
    const struct {
        std::string name;
        mode_t mode;
    } there[] = {{"secret.txt", 0600}, {"run.sh", 0755}};
    for (const auto& file : there) {
        write_text(back / file.name, "old");
        ASSERT_EQ(::chmod((back / file.name).c_str(), file.mode), 0);
    }
    const std::string leftover = staging_file_name("secret.txt", "ab3de9ab3de9");
    write_text(back / leftover, "a killed restore's");
    struct stat st {};
    ASSERT_EQ(::stat((back / leftover).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kShownAs);

    const UniqueFd fd(::open((out / archive_file_name("data", testing::stamp_after(0))).c_str(), O_RDONLY | O_CLOEXEC));
    const auto restored = extract_backup_zip(fd.get(), back);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 2u);
    for (const auto& file : there) EXPECT_EQ(testing::mode_of((back / file.name).c_str()), file.mode) << file.name;
    EXPECT_EQ(testing::listing(back), (std::vector<std::string>{"run.sh", "secret.txt"}));
    EXPECT_EQ(testing::tree(back), testing::tree(src));
}

}  // namespace
}  // namespace tarvelin
