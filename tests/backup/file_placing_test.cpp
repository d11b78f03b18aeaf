// How backups and restores make their files in a destination and put them in place, on file
// systems that lack what ext4 offers, and in folders where others plant links.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/names.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "backup/staging.hpp"
#include "backup_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::kFastScrypt;
using testing::listing;
using testing::read_text;
using testing::stamp_after;
using testing::tree;
using testing::write_text;

// A file system in user space (FAT through FUSE, WebDAV, SMB): no unnamed files, no no-replace
// rename, no hard links.
int no_rename_no_replace(int, const char*, int, const char*) {
    errno = EINVAL;
    return -1;
}
int no_links(int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
}
constexpr FileCalls kBareFileSystem{testing::no_unnamed, no_rename_no_replace, no_links};

struct FilePlacing : ::testing::Test {
    testing::TempDir dir;
    fs::path src = dir / "data";
    fs::path dest = dir / "out";
    fs::path precious = dir / "precious.db";
    testing::ManualClock clock;  // every run of a test in the same second
    BackupTuning tuning{default_zip_workers(), kFastScrypt};

    void SetUp() override {
        write_text(precious, "precious");
        write_text(src / "a.txt", "alpha");
        write_text(src / "sub" / "b.txt", "beta");
        fs::create_directories(dest);
    }
    ActionOutcome run(BackupMode mode, const std::string& password = "") {
        return run_backup(BackupSpec{src.string(), dest.string(), mode, 0, true, password}, clock, tuning);
    }
    Result<std::uint64_t> restore(const fs::path& archive, const fs::path& into, const RestoreTuning& how) {
        const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        return extract_backup_zip(fd.get(), into, {}, how);
    }
};

// Every file is put in place by a plain rename there, and only where no entry holds its name: a
// link under the name a run would take first stays, and the run takes the next.
TEST_F(FilePlacing, WithoutNoReplaceRenameOrLinksFilesGoInPlaceAndReplaceNothing) {
    tuning.files = kBareFileSystem;
    const struct {
        BackupMode mode;
        const char* password;
        int planted_at;  // the second of the name the run would take first
        const char* detail;
    } runs[] = {
        {BackupMode::Full, "", 0, "全量备份完成：2 个文件 → "},
        {BackupMode::Incremental, "", 2, "增量备份完成：1 个文件 → "},
        {BackupMode::Full, "pw", 4, "全量备份完成：2 个文件 → "},
    };
    for (const auto& r : runs) {
        if (r.mode == BackupMode::Incremental) write_text(src / "a.txt", "changed");
        const bool sealed = *r.password != '\0';
        auto name_at = [&](int second) {
            const auto plain = archive_file_name("data", stamp_after(second));
            return sealed ? encrypted_file_name(plain) : plain;
        };
        // A link that leads nowhere too: nothing is made where it leads.
        fs::create_symlink(sealed ? dir / "nowhere" : precious, dest / name_at(r.planted_at));
        const auto outcome = run(r.mode, r.password);
        ASSERT_TRUE(outcome.ok) << outcome.detail;
        EXPECT_TRUE(outcome.detail.starts_with(r.detail + name_at(r.planted_at + 1))) << outcome.detail;
        EXPECT_TRUE(fs::is_symlink(dest / name_at(r.planted_at))) << "replaced: " << name_at(r.planted_at);
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(read_text(precious), "precious");
    EXPECT_TRUE(read_text(dest / owner_file_name("data")).ends_with(fs::canonical(src).string()));
    EXPECT_EQ(manifest_from_json(read_text(dest / sidecar_file_name("data")))->files.size(), 2u);
    EXPECT_EQ(listing(dest).size(), 8u) << "three archives, three links, the record and the baseline";

    // A restore there replaces an existing file of an entry's name, as it does everywhere.
    const fs::path into = dir / "restored";
    write_text(into / "a.txt", "old");
    const auto restored = restore(dest / archive_file_name("data", stamp_after(1)), into, {.files = kBareFileSystem});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 2u);
    EXPECT_EQ(tree(into), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));
}

// A no-replace rename that the file system refuses for another reason than lacking it (EPERM: a
// folder that forbids it) fails the run: no fallback renames the archive into place.
TEST_F(FilePlacing, ANoReplaceRenameRefusedFailsTheRun) {
    tuning.files.open = testing::no_unnamed;
    tuning.files.rename_no_replace = [](int from_dir, const char* from, int to_dir, const char* to) {
        if (!is_rotation_member(to, "data")) return rename_no_replace_at(from_dir, from, to_dir, to);
        errno = EPERM;
        return -1;
    };
    EXPECT_EQ(run(BackupMode::Full), (ActionOutcome{"备份打包失败：" + os_error_text(EPERM), false}));
    EXPECT_EQ(listing(dest), (std::vector<std::string>{owner_file_name("data")}));
}

// A second run that comes while the first puts its archive in place by a plain rename (the last
// resort) takes another name: the first reserved its name before. Both archives stay, each with
// the name its run reported.
struct Between {
    std::function<ActionOutcome()> run;
    std::optional<ActionOutcome> outcome;
    bool started = false;
};
Between between;

int rename_with_a_run_between(int from_dir, const char* from, int to_dir, const char* to) {
    if (!between.started && is_rotation_member(to, "data")) {
        between.started = true;
        between.outcome = between.run();
    }
    return rename_at(from_dir, from, to_dir, to);
}

TEST_F(FilePlacing, TwoRunsNeverTakeOneName) {
    tuning.files = kBareFileSystem;
    tuning.files.rename = rename_with_a_run_between;
    between = Between{[this] {
        write_text(src / "a.txt", "second");
        return run(BackupMode::Full);
    }, std::nullopt, false};
    const auto first = run(BackupMode::Full);
    ASSERT_TRUE(first.ok) << first.detail;
    ASSERT_TRUE(between.outcome && between.outcome->ok);
    const auto named = [](const ActionOutcome& outcome) {
        const std::string head = "全量备份完成：2 个文件 → ";
        return outcome.detail.substr(head.size(), outcome.detail.find("（") - head.size());
    };
    EXPECT_EQ(named(first), archive_file_name("data", stamp_after(0)));
    EXPECT_EQ(named(*between.outcome), archive_file_name("data", stamp_after(1)));
    EXPECT_EQ(testing::read_archive(dest / named(first)).at(0).content, "alpha");
    EXPECT_EQ(testing::read_archive(dest / named(*between.outcome)).at(0).content, "second");
}

// A run killed between reserving its archive's name and renaming the archive over it leaves an
// empty file under that name. The next run removes it before it names and rotates its own archive:
// it takes that name again. An empty file a live run holds (locked), another user's, and another
// backup's stay.
int exit_instead_of_renaming(int from_dir, const char* from, int to_dir, const char* to) {
    if (is_rotation_member(to, "data")) ::_exit(0);
    return rename_at(from_dir, from, to_dir, to);
}

TEST_F(FilePlacing, NamesReservedByKilledRunsGoWithTheNextRun) {
    tuning.files = kBareFileSystem;
    const auto name_at = [](int second) { return archive_file_name("data", stamp_after(second)); };
    const auto reserved = [&] {
        auto names = listing(dest);
        std::erase_if(names, [](const std::string& name) { return !is_rotation_member(name, "data"); });
        return names;
    };
    // The second killed run removes the first one's reservation, and takes its name again.
    for (const auto& [password, name] : {std::pair{"", name_at(0)}, std::pair{"pw", encrypted_file_name(name_at(0))}}) {
        const pid_t child = ::fork();
        if (child == 0) {
            tuning.files.rename = exit_instead_of_renaming;
            run(BackupMode::Full, password);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(reserved(), std::vector<std::string>{name});
        EXPECT_EQ(read_text(dest / name), "");
    }

    const auto held = name_at(-1), theirs = name_at(5), other = archive_file_name("other", stamp_after(0));
    for (const auto& name : {held, theirs, other}) write_text(dest / name, "");
    if (::lchown((dest / theirs).c_str(), ::geteuid() + 2, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
    }
    const UniqueFd live(::open((dest / held).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

    const auto outcome = run(BackupMode::Full);
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.starts_with("全量备份完成：2 个文件 → " + name_at(0))) << outcome.detail;
    EXPECT_EQ(testing::read_archive(dest / name_at(0)).at(0).content, "alpha");
    std::vector<std::string> left{owner_file_name("data"), sidecar_file_name("data"), name_at(0), held, theirs, other};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listing(dest), left);
}

// Plants a link to the precious file under every second name the run makes a file under, right
// before the run makes it: the run's exclusive create meets the link and takes another name,
// whatever names the run uses.
struct Planting {
    fs::path precious;
    bool unnamed = true;
    int creates = 0;
    std::vector<fs::path> links{};
};
Planting planting;

int plant_then_open(int dir_fd, const char* path, int flags, mode_t mode) {
    const bool named_create = (flags & O_CREAT) != 0 && (flags & O_TMPFILE) != O_TMPFILE;
    if (named_create && planting.creates++ % 2 == 0 && ::symlinkat(planting.precious.c_str(), dir_fd, path) == 0) {
        std::error_code ec;
        planting.links.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec) / path);
    }
    return planting.unnamed ? ::openat(dir_fd, path, flags, mode) : testing::no_unnamed(dir_fd, path, flags, mode);
}

TEST_F(FilePlacing, LinksPlantedUnderEveryNameMadeChangeNothing) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "with unnamed files" : "without unnamed files");
        planting = Planting{precious, unnamed};
        const fs::path folder = dir / (unnamed ? "unnamed" : "named");
        dest = folder / "out";
        tuning.files.open = plant_then_open;
        ASSERT_TRUE(run(BackupMode::Full).ok);
        write_text(src / "a.txt", unnamed ? "changed" : "changed again");
        ASSERT_TRUE(run(BackupMode::Incremental).ok);
        ASSERT_TRUE(run(BackupMode::Full, "pw").ok);
        const fs::path into = folder / "restored";
        write_text(into / "a.txt", "old");
        const auto archives = listing(dest);
        const auto first = std::find_if(archives.begin(), archives.end(),
                                        [](const std::string& name) { return is_rotation_member(name, "data"); });
        ASSERT_NE(first, archives.end());
        const auto restored = restore(dest / *first, into, {.files = {plant_then_open}});
        ASSERT_TRUE(restored) << restored.error();

        EXPECT_EQ(read_text(precious), "precious");
        EXPECT_GE(planting.links.size(), unnamed ? 3u : 10u);
        for (const auto& link : planting.links) {
            EXPECT_TRUE(fs::is_symlink(link) && fs::read_symlink(link) == precious) << "link gone: " << link;
        }
    }
}

}  // namespace
}  // namespace tarvelin
