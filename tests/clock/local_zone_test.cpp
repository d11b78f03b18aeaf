#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "clock/local_zone.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

TEST(LocalZone, FindsKnownZonesAndRefusesUnknownNames) {
    ASSERT_NE(find_zone("Europe/Berlin"), nullptr);
    EXPECT_EQ(find_zone("Europe/Berlin")->name(), "Europe/Berlin");
    EXPECT_EQ(find_zone("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(find_zone(""), nullptr);
}

void point(const fs::path& link, const fs::path& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
}

// The zone follows the file as the system changes it, without a restart.
TEST(LocalZone, AChangeOfTheSystemsZoneIsSeenByTheNextCall) {
    testing::TempDir dir;
    const fs::path localtime = dir / "localtime";
    point(localtime, "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(system_zone(localtime).name(), "Europe/Berlin");
    EXPECT_EQ(system_zone(localtime).name(), "Europe/Berlin");

    point(localtime, "/usr/share/zoneinfo/Asia/Tokyo");
    EXPECT_EQ(system_zone(localtime).name(), "Asia/Tokyo");
    point(localtime, "../../usr/share/zoneinfo/America/New_York");  // relative, as timedatectl may write it
    fs::create_directories(dir / "a" / "b");
    fs::rename(localtime, dir / "a" / "b" / "localtime");
    EXPECT_EQ(system_zone(dir / "a" / "b" / "localtime").name(), "America/New_York");
    fs::rename(dir / "a" / "b" / "localtime", localtime);

    // A copied zone file names its zone in "timezone" beside it; a change of that name is seen.
    fs::remove(localtime);
    fs::copy_file("/usr/share/zoneinfo/Europe/Paris", localtime);
    std::ofstream(dir / "timezone") << "Europe/Paris\n";
    EXPECT_EQ(system_zone(localtime).name(), "Europe/Paris");
    std::ofstream(dir / "timezone") << "Australia/Sydney\n";
    EXPECT_EQ(system_zone(localtime).name(), "Australia/Sydney");

    // Nothing to read: UTC.
    fs::remove(localtime);
    fs::remove(dir / "timezone");
    EXPECT_EQ(system_zone(localtime).name(), "Etc/UTC");
    point(localtime, "/nowhere/Mars/Olympus");
    EXPECT_EQ(system_zone(localtime).name(), "Etc/UTC");
}

TEST(LocalZone, TzNamesTheZoneWhileItIsSet) {
    const char* saved = std::getenv("TZ");
    const std::string kept = saved ? saved : "";
    ::setenv("TZ", ":Asia/Kolkata", 1);
    EXPECT_EQ(local_zone().name(), "Asia/Kolkata");
    ::setenv("TZ", "Europe/Oslo", 1);
    EXPECT_EQ(local_zone().name(), "Europe/Oslo");
    ::unsetenv("TZ");
    EXPECT_EQ(&local_zone(), &system_zone("/etc/localtime"));
    if (saved) ::setenv("TZ", kept.c_str(), 1);
}

// Runs `fn` in a forked child that sees `etc` as /etc (a mount namespace of its own, so the
// system's files are not touched); its text, or why there is none. The wait is bounded.
std::string with_etc(const fs::path& etc, const std::function<std::string()>& fn) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(2);
        }
        const std::string answer = fn();
        ::_exit(::write(pipe_fds[1], answer.data(), answer.size()) < 0 ? 3 : 0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[256];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pollfd readable{pipe_fds[0], POLLIN, 0}; std::chrono::steady_clock::now() < end;) {
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "no mount namespace";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "child failed";
}

// The zone's name and its offset now, in minutes.
std::string seen(const date::time_zone& zone) {
    const auto offset = zone.get_info(std::chrono::system_clock::now()).offset;
    return zone.name() + " " + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(offset).count());
}

// local_zone() itself follows the system's zone and $TZ from call to call, whatever it was first.
TEST(LocalZone, LocalZoneFollowsEveryChangeOfTheSystemsZoneAndOfTz) {
    testing::TempDir etc;
    point(etc / "localtime", "/usr/share/zoneinfo/Asia/Kolkata");
    const std::string answer = with_etc(etc.path(), [&] {
        std::ostringstream out;
        ::unsetenv("TZ");
        out << seen(local_zone()) << "|";
        point(etc / "localtime", "/usr/share/zoneinfo/Asia/Tokyo");
        out << seen(local_zone()) << "|";
        ::setenv("TZ", "Asia/Kathmandu", 1);
        out << seen(local_zone()) << "|";
        ::unsetenv("TZ");
        out << seen(local_zone()) << "|";
        fs::remove(etc / "localtime");
        fs::copy_file("/usr/share/zoneinfo/Asia/Kabul", etc / "localtime");
        std::ofstream(etc / "timezone") << "Asia/Kabul\n";
        out << seen(local_zone());
        return out.str();
    });
    if (answer == "no mount namespace") GTEST_SKIP() << "no mount namespace of its own";
    EXPECT_EQ(answer, "Asia/Kolkata 330|Asia/Tokyo 540|Asia/Kathmandu 345|Asia/Tokyo 540|Asia/Kabul 270");
}

}  // namespace
}  // namespace tarvelin
