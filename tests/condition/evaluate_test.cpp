/*
 * Tests evaluate_condition and its helpers for disk, process, file and network conditions against
 * the live system. Child and LoopbackPort create real state to probe: a renamed copy of sleep to
 * look for in the process list, and loopback sockets that either listen or are only bound. The
 * pure helpers (used_percent, disk_space_of, drive_root, file_signature and parse_network_target)
 * get table tests with worked numbers. evaluate_condition itself is checked on both sides of each
 * threshold or state.
 */
#include "condition/evaluate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <utility>
#include <fstream>

#include <gtest/gtest.h>

#include "condition/find_process.hpp"
#include "support/renamed_programs.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Thin builders that wrap each kind's fields in a ConditionSpec.
ConditionSpec process(std::string name, ProcessState state) { return {ConditionSpec::Process{std::move(name), state}}; }
ConditionSpec file(std::string path, FileEvent state) { return {ConditionSpec::File{std::move(path), state}}; }
ConditionSpec network(std::string target, NetworkState state) { return {ConditionSpec::Network{std::move(target), state}}; }
ConditionSpec disk(std::string drive, std::uint8_t above) { return {ConditionSpec::Disk{std::move(drive), above}}; }

// A real child process running a copy of `sleep` under a name of our choosing; killed and
// reaped when the fixture ends.
class Child {
public:
    // The copied file name is what the process list shows. If posix_spawn fails, pid_ stays at -1,
    // which the tests catch with ASSERT_GT.
    Child(const fs::path& exe) {
        fs::copy_file("/bin/sleep", exe);
        std::string path = exe.string(), arg = "60";
        char* argv[] = {path.data(), arg.data(), nullptr};
        // environ passes this process's environment on to the child.
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Child() { stop(); }
    void stop() {
        // A child that never started or was already stopped has nothing to kill, so stop() can run
        // both explicitly and from the destructor.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The reset keeps the destructor from signalling a pid that may have been reused.
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A TCP socket bound to an ephemeral loopback port; listening or not.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The zeroed address has port 0, so bind picks an ephemeral port, and getsockname then
        // reads back the port it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Without listen, the port is bound but refuses connections, which gives the closed case.
        if (listen) ::listen(fd_, 8);
    }
    ~LoopbackPort() { ::close(fd_); }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(Disk, MeasuresTheDriveAgainstTheThreshold) {
    const auto space = disk_space("C:\\");
    ASSERT_TRUE(space);
    // The drive's current used share, which is used to pick thresholds on either side of it.
    const unsigned used = *used_percent(*space);
    const TempDir dir;
    // A threshold equal to the used share holds; it is raised to at least 1 because a threshold of
    // 0 never holds.
    EXPECT_TRUE(evaluate_condition(disk("C:", static_cast<std::uint8_t>(std::max(used, 1u)))));
    // Surrounding ASCII and ideographic spaces, lower case and a trailing backslash still name the
    // same drive; a drive at 0% used cannot meet a threshold of 1.
    EXPECT_TRUE(evaluate_condition(disk(" c:\\\u3000", 1)) || used == 0);
    EXPECT_FALSE(evaluate_condition(disk("C:", static_cast<std::uint8_t>(used + 1))));
    EXPECT_FALSE(evaluate_condition(disk("C:", 0)));  // a threshold of 0 is never met
    // An unknown drive letter, an empty name and a missing folder all evaluate to false rather
    // than failing.
    EXPECT_FALSE(evaluate_condition(disk("Q:", 1)));
    EXPECT_FALSE(evaluate_condition(disk("", 1)));
    EXPECT_FALSE(evaluate_condition(disk("/no/such/folder", 1)));
    // A folder path is also measured, on the filesystem that holds it.
    EXPECT_EQ(evaluate_condition(disk(dir.path().string(), 1)),
              *used_percent(*disk_space(dir.path().string() + "\\")) >= 1);
}

// The used share is `df`'s Use%: used / (used + what the user can still write).
TEST(Disk, UsedShareLeavesOutTheBlocksKeptForRoot) {
    // Worked: 100 − 88 = 12 blocks are used and 27 are still available to the user, so 12 / 39 =
    // 30.8%, which rounds to 31. The 61 blocks kept back and the total of 100 play no part.
    struct statvfs fs {};
    fs.f_frsize = 4096;
    fs.f_blocks = 100;
    fs.f_bfree = 88;  // 12 used
    fs.f_bavail = 27;
    EXPECT_EQ(used_percent(disk_space_of(fs)), 31);
    // With nothing left for the user, 12 / 12 gives 100%.
    fs.f_bavail = 0;
    EXPECT_EQ(used_percent(disk_space_of(fs)), 100);
}

TEST(Disk, UsedPercentAndRootPath) {
    // DiskSpace is given as total and then free. The percent is (total − free) / total, rounded
    // half away from zero; for example {300, 200} gives 100/300 = 33.3%, which is 33.
    const struct {
        DiskSpace space;
        std::optional<std::uint8_t> percent;
    } cases[] = {
        {{0, 0}, std::nullopt},
        {{100, 100}, 0},
        {{100, 0}, 100},
        {{200, 199}, 1},   // 0.5 rounds away from zero
        {{200, 101}, 50},  // 49.5 too
        {{300, 200}, 33},
        {{100, 200}, 0},   // more free than total: clamped
    };
    for (const auto& c : cases) EXPECT_EQ(used_percent(c.space), c.percent) << c.space.total_bytes << "/" << c.space.free_bytes;

    // drive_root trims whitespace, including U+3000, and appends a backslash unless one is already
    // there; an empty name becomes a lone backslash.
    EXPECT_EQ(drive_root("C:"), "C:\\");
    EXPECT_EQ(drive_root("C:\\"), "C:\\");
    EXPECT_EQ(drive_root(" \u3000D:\t"), "D:\\");
    EXPECT_EQ(drive_root(""), "\\");
}

TEST(Process, FindsARunningProgramByItsWholeNameInAnyCase) {
    const TempDir dir;
    // The name mixes case with an accented Latin letter and Greek capitals, so matching needs full
    // Unicode case folding, not ASCII.
    Child child(dir / "Tarvelin-Probé-ΟΔΟΣ");
    ASSERT_GT(child.pid(), 0);

    // The upper-case lookup finds the child, and the name it reports is the lower-cased form.
    const auto found = find_process("TARVELIN-PROBÉ-ΟΔΟΣ");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(found->name, "tarvelin-probé-οδος");  // final sigma, as full lower-casing writes it
    // "tarvelin-prob" is 13 bytes and neither the whole name nor the 15-byte cut, which ends after
    // the two bytes of é.
    EXPECT_FALSE(find_process("tarvelin-prob"));
    // The process list shows the name cut to 15 bytes: that is a name of it too.
    EXPECT_EQ(find_process("tarvelin-probé").value_or(FoundProcess{}).pid, static_cast<std::uint32_t>(child.pid()));
    // Names are not trimmed, so a leading space matches nothing.
    EXPECT_FALSE(find_process(" tarvelin-probé-οδος"));
    EXPECT_TRUE(evaluate_condition(process("Tarvelin-Probé-ΟΔΟΣ", ProcessState::Exists)));
    EXPECT_FALSE(evaluate_condition(process("Tarvelin-Probé-ΟΔΟΣ", ProcessState::Gone)));

    child.stop();
    EXPECT_FALSE(find_process("tarvelin-probé-οδος"));
    EXPECT_FALSE(evaluate_condition(process("Tarvelin-Probé-ΟΔΟΣ", ProcessState::Exists)));
    EXPECT_TRUE(evaluate_condition(process("Tarvelin-Probé-ΟΔΟΣ", ProcessState::Gone)));
    // An empty name matches no process, so Gone holds for it.
    EXPECT_TRUE(evaluate_condition(process("", ProcessState::Gone)));
}

// A program goes by the name the process list shows for it: the name of the link it was started
// through, the title it gave itself, or, beyond the 15 bytes the kernel keeps, the whole name
// behind that cut in its command line's first word (the link) or second (a script started through
// "#!", which runs as "/bin/sh script").
TEST(Process, FindsAProgramByTheNameTheProcessListShows) {
    const TempDir dir;
    // The tag is the rest of the temp directory's name after its fixed prefix, so the program
    // names differ from one directory to another.
    const std::string tag = dir.path().filename().string().substr(std::string("tarvelin-test-").size());
    testing::RenamedPrograms programs(dir.path());
    // There are four ways a program can carry a name: a short link, a link longer than 15 bytes, a
    // title it sets itself, and a long script name.
    const std::pair<std::string, pid_t> started[] = {
        {"tl-" + tag, programs.start_through_link("tl-" + tag)},
        {"tarvelin-long-link-" + tag, programs.start_through_link("tarvelin-long-link-" + tag)},
        {"tt-" + tag, programs.start_titled("tt-" + tag)},
        {"tarvelin-long-script-" + tag + ".sh", programs.start_script("tarvelin-long-script-" + tag + ".sh")},
    };
    for (const auto& [name, pid] : started) {
        SCOPED_TRACE(name);
        ASSERT_GT(pid, 0);
        const auto found = find_process(name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, static_cast<std::uint32_t>(pid));
        // The case change works byte by byte, which is enough for these ASCII names.
        std::string lower = name, upper = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(found->name, lower);
        EXPECT_TRUE(evaluate_condition(process(upper, ProcessState::Exists)));
        EXPECT_FALSE(evaluate_condition(process(name, ProcessState::Gone)));
    }
    // The long name's first word counts only whole; cut to what the kernel keeps, it is the command name.
    EXPECT_FALSE(find_process("tarvelin-long-link-" + tag.substr(1)));
    // "tarvelin-long-l" is exactly 15 bytes, the part of the long link name that the kernel keeps
    // as the command name.
    EXPECT_EQ(find_process("tarvelin-long-l").value_or(FoundProcess{}).name, "tarvelin-long-l");
    // A script handed by hand to the shell its "#!" line names runs as env would start it, and
    // goes by the script's name as well.
    const std::string handed = "tarvelin-handed-script-" + tag + ".sh";
    // sh is started directly with the script path as its second word, not through the script's
    // "#!" line.
    const pid_t shell = programs.start("/bin/sh", {"sh", programs.script(handed).string()});
    ASSERT_GT(shell, 0);
    EXPECT_EQ(find_process(handed).value_or(FoundProcess{}).pid, static_cast<std::uint32_t>(shell));
}

TEST(File, AppearsWhenTheMetadataCanBeRead) {
    const TempDir dir;
    std::ofstream(dir / "here.txt") << "hello";
    fs::create_symlink(dir / "here.txt", dir / "link");
    // Links are followed, so a dangling link counts as absent.
    fs::create_symlink(dir / "missing", dir / "dangling");
    for (FileEvent state : {FileEvent::Appear, FileEvent::Change}) {
        EXPECT_TRUE(evaluate_condition(file((dir / "here.txt").string(), state)));
        // A directory has readable metadata and therefore counts as present.
        EXPECT_TRUE(evaluate_condition(file(dir.path().string(), state)));
        EXPECT_TRUE(evaluate_condition(file((dir / "link").string(), state)));
        EXPECT_FALSE(evaluate_condition(file((dir / "dangling").string(), state)));
        EXPECT_FALSE(evaluate_condition(file((dir / "missing").string(), state)));
        EXPECT_FALSE(evaluate_condition(file("", state)));
    }
}

TEST(File, SignatureIsWriteTimeAndSize) {
    const TempDir dir;
    const std::string path = (dir / "data.bin").string();
    std::ofstream(path) << "hello";
    // Sets only the modification time; UTIME_OMIT leaves the access time as it is.
    const auto set_mtime = [&](const std::string& p, time_t sec, long nsec) {
        const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    set_mtime(path, 1'700'000'000, 900'000'000);
    // The signature is the whole seconds and the size joined by a dash: the 900,000,000 ns are
    // dropped, and "hello" is 5 bytes.
    EXPECT_EQ(file_signature(path), "1700000000-5");
    fs::create_symlink(path, dir / "link");
    EXPECT_EQ(file_signature((dir / "link").string()), "1700000000-5");  // the target's, not the link's
    std::ofstream(path, std::ios::app) << "!";
    set_mtime(path, 1'700'000'000, 0);
    // The appended byte makes the size 6, and the seconds are unchanged.
    EXPECT_EQ(file_signature(path), "1700000000-6");
    set_mtime(path, 0, 0);
    EXPECT_EQ(file_signature(path), "0-6");
    set_mtime(path, -10, 0);
    // A time before the epoch gives no signature, although the epoch itself gives one.
    EXPECT_EQ(file_signature(path), std::nullopt);
    EXPECT_EQ(file_signature((dir / "missing").string()), std::nullopt);
    // A path with an embedded NUL cannot reach the filesystem, so it has no signature.
    EXPECT_EQ(file_signature(std::string("a\0b", 3)), std::nullopt);
}

TEST(Network, ConnectsToLoopbackTargets) {
    const LoopbackPort open(true), closed(false);
    // Whitespace around the host, a plus before the port and brackets around an IPv4 address still
    // connect. A space after the colon, port 0 or 65536, an empty host and an unresolvable name do
    // not.
    const struct {
        std::string target;
        bool connected;
    } cases[] = {
        {"127.0.0.1:" + open.port(), true},
        {" 127.0.0.1\t:+" + open.port(), true},
        {"localhost:" + open.port(), true},
        {"[127.0.0.1]:" + open.port(), true},
        {"127.0.0.1:" + closed.port(), false},
        {"127.0.0.1", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1: " + open.port(), false},
        {"127.0.0.1:65536", false},
        {":" + open.port(), false},
        {"no-such-host.invalid:" + open.port(), false},
        {"NO-SUCH-HOST.INVALID.:" + open.port(), false},
        {"", false},
    };
    // Down must be the exact opposite of Up for every target, so no target counts as both or
    // neither.
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate_condition(network(c.target, NetworkState::Up)), c.connected) << c.target;
        EXPECT_EQ(evaluate_condition(network(c.target, NetworkState::Down)), !c.connected) << c.target;
    }
}

TEST(Network, TargetSplitsAtTheLastColon) {
    // The split is at the last colon, so "::1:8080" gives the host "::1" and brackets stay in the
    // host. The host is trimmed, and the port must be 1 to 65535 with an optional leading plus and
    // nothing after it.
    const struct {
        std::string target;
        std::optional<NetworkTarget> parsed;
    } cases[] = {
        {"example.com:80", NetworkTarget{"example.com", 80}},
        {" host \u3000:+443", NetworkTarget{"host", 443}},
        {"::1:8080", NetworkTarget{"::1", 8080}},
        {"[::1]:65535", NetworkTarget{"[::1]", 65535}},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:+", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:80 ", std::nullopt},
        {"host:65536", std::nullopt},
        {"host", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_network_target(c.target), c.parsed) << c.target;
}

}  // namespace
}  // namespace tarvelin
