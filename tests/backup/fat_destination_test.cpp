// Backups into, and restores onto, a real FAT file system mounted through FUSE (fusefat): a file
// system with no unnamed files, no no-replace rename, no hard links and fixed modes, as cloud,
// WebDAV and SSH mounts are too.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/names.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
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

constexpr long kFuseMagic = 0x65735546;
// Far beyond what the whole test takes; a mount that stops answering is cut off then.
constexpr std::chrono::seconds kMountLimit{60};

// The program's path, searched where Debian keeps such tools; empty when it is not there.
std::string find_tool(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Starts the program with its output in `log`; with `tied`, it gets SIGTERM should this process
// die first.
pid_t start(const std::vector<std::string>& args, const fs::path& log, bool tied) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (tied) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Whether the child ended within the bound (it is killed and reaped when it did not); its status.
bool ended(pid_t child, int& status) {
    if (testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) return true;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

bool run_tool(const std::vector<std::string>& args, const fs::path& log) {
    int status = 0;
    return ended(start(args, log, false), status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool is_fuse(const fs::path& folder) {
    struct statfs st {};
    return ::statfs(folder.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

// A FAT image of the test's own, mounted through fusefat while the object lives. Unmounted with
// fusermount -u whatever the test's outcome; a mount that stops answering for kMountLimit has its
// file system process killed, so that every call on it fails instead of waiting.
class FatMount {
public:
    explicit FatMount(const fs::path& folder) : image_(folder / "fat.img"), at_(folder / "mnt"), log_(folder / "log") {}
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;

    // Why there is no mount; empty once mounted.
    std::string mount() {
        const std::string fusefat = find_tool("fusefat"), mkfs = find_tool("mkfs.vfat");
        fusermount_ = find_tool("fusermount");
        if (fusefat.empty() || mkfs.empty() || fusermount_.empty()) return "fusefat, dosfstools or fuse is missing";
        const UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        if (!device.valid()) return std::string("/dev/fuse cannot be used: ") + std::strerror(errno);
        fs::create_directories(at_);
        fs::resize_file((write_text(image_, ""), image_), 256ULL << 20);
        if (!run_tool({mkfs, "-F", "32", image_.string()}, log_)) return "mkfs.vfat failed: " + read_text(log_);
        daemon_ = start({fusefat, "-f", "-o", "rw+", image_.string(), at_.string()}, log_, true);
        int status = 0;
        const bool up = testing::eventually([&] {
            return is_fuse(at_) || ::waitpid(daemon_, &status, WNOHANG) == daemon_;
        });
        if (!up || !is_fuse(at_)) {
            stop_daemon();
            return "fusefat did not mount: " + read_text(log_);
        }
        watch_ = std::jthread([this](std::stop_token stop) {
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any().wait_for(lock, stop, kMountLimit, [] { return false; });
            if (!stop.stop_requested()) ::kill(daemon_, SIGKILL);
        });
        return {};
    }

    ~FatMount() {
        if (daemon_ <= 0) return;
        watch_ = {};
        if (!run_tool({fusermount_, "-u", at_.string()}, log_)) {
            ADD_FAILURE() << "fusermount -u failed: " << read_text(log_);
            run_tool({fusermount_, "-u", "-z", at_.string()}, log_);
        }
        stop_daemon();
    }

    const fs::path& at() const { return at_; }

private:
    void stop_daemon() {
        int status = 0;
        ::kill(daemon_, SIGTERM);
        ended(daemon_, status);
        daemon_ = 0;
    }

    fs::path image_, at_, log_;
    std::string fusermount_;
    pid_t daemon_ = 0;
    std::jthread watch_;
};

// The names in a folder once FUSE has removed the files it kept for open handles of removed
// names (".fuse_hidden…"), which it does when the last handle is closed.
std::vector<std::string> settled_listing(const fs::path& folder) {
    auto hidden = [&] {
        const auto names = listing(folder);
        return std::any_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with(".fuse_hidden"); });
    };
    EXPECT_TRUE(testing::eventually([&] { return !hidden(); })) << "FUSE kept removed files";
    return listing(folder);
}

struct FatDestination : testing::RestoreFixture {
    FatMount fat{dir.path()};
    fs::path src = dir / "data";
    testing::ManualClock clock;  // every run in the same second

    void SetUp() override {
        RestoreFixture::SetUp();
        if (const auto why = fat.mount(); !why.empty()) GTEST_SKIP() << "no FAT through FUSE here: " << why;
    }
    ActionOutcome run(BackupMode mode, const std::string& password = "") {
        return run_backup(BackupSpec{src.string(), (fat.at() / "out").string(), mode, 0, true, password}, clock,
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

}  // namespace
}  // namespace tarvelin
